#include "Methods.h"

#include <mmtimer/MMTimer.h>
#ifdef MMTIMER_BENCH_WINDOW
#include <Unit1.h>
#endif
#include <mmtimer/TimerService.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <thread>

#include <sys/prctl.h>

namespace bench {
namespace {

// steady_clock is CLOCK_MONOTONIC, the clock the timer service schedules on.
using Clock = std::chrono::steady_clock;

// Handler calls after the span, for ticks due within it, still count when they start within
// this grace: the last tick of a run is otherwise lost to the cut.
constexpr auto kGrace = std::chrono::milliseconds(50);

double processCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double toUs(Clock::duration d)
{
    return std::chrono::duration<double, std::micro>(d).count();
}

// CPU and wall time from start() to stop().
class Meter {
public:
    void start()
    {
        m_wall = Clock::now();
        m_cpu = processCpuSeconds();
    }
    void stop(RunResult &r) const
    {
        r.cpuSeconds = processCpuSeconds() - m_cpu;
        r.wallSeconds = std::chrono::duration<double>(Clock::now() - m_wall).count();
    }

private:
    Clock::time_point m_wall;
    double m_cpu = 0;
};

// The handler-side log of one periodic source: each call is attributed to the latest ideal
// tick at or before it, so a call that merged several ticks counts once.
class TickLog {
public:
    TickLog(Clock::duration period, std::int64_t dueTicks)
        : m_period(period)
        , m_due(dueTicks)
    {
        m_latencyUs.reserve(static_cast<std::size_t>(dueTicks) + 16);
    }

    void begin(Clock::time_point start) { m_start = start; }

    void record(Clock::time_point now)
    {
        const std::int64_t k = (now - m_start) / m_period;
        if (k < 1 || k > m_due)
            return;
        ++m_calls;
        m_latencyUs.push_back(toUs(now - (m_start + m_period * k)));
    }

    Clock::time_point start() const { return m_start; }
    std::int64_t calls() const { return m_calls; }
    std::int64_t due() const { return m_due; }
    std::vector<double> &latencyUs() { return m_latencyUs; }

private:
    Clock::duration m_period;
    std::int64_t m_due;
    Clock::time_point m_start;
    std::int64_t m_calls = 0;
    std::vector<double> m_latencyUs;
};

RunResult makeResult(const char *method, const RunPlan &plan)
{
    RunResult r;
    r.method = method;
    r.periodMs = plan.periodMs;
    r.instances = plan.instances;
    r.rep = plan.rep;
    return r;
}

Clock::duration periodOf(const RunPlan &plan)
{
    return std::chrono::milliseconds(plan.periodMs);
}

Clock::duration spanOf(const RunPlan &plan)
{
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(plan.seconds));
}

std::int64_t dueTicks(const RunPlan &plan)
{
    return spanOf(plan) / periodOf(plan);
}

// Runs the calling thread's event loop until the deadline.
void runEventLoopUntil(Clock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
        QCoreApplication::processEvents();
        return;
    }
    QEventLoop loop;
    QTimer::singleShot(left, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

// Measures the span after start, then lets late handler calls in during the grace.
template <typename Wait>
void measureSpan(Clock::time_point start, const RunPlan &plan, RunResult &r, Meter &meter,
                 Wait wait)
{
    wait(start + spanOf(plan));
    meter.stop(r);
    wait(start + spanOf(plan) + kGrace);
}

// limit: a bare thread sleeping to absolute deadlines with the finest timer slack.
RunResult runLimit(const RunPlan &plan)
{
    RunResult r = makeResult("limit", plan);
    const auto period = periodOf(plan);
    const std::int64_t due = dueTicks(plan);
    r.latencyUs.reserve(static_cast<std::size_t>(due));
    Meter meter;
    meter.start();
    std::thread thread([&] {
        prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
        const Clock::time_point start = Clock::now();
        for (std::int64_t k = 1; k <= due; ++k) {
            const Clock::time_point ideal = start + period * k;
            const auto sinceEpoch = ideal.time_since_epoch();
            timespec ts{};
            ts.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch).count();
            ts.tv_nsec = (sinceEpoch - std::chrono::seconds(ts.tv_sec)).count();
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
            }
            r.latencyUs.push_back(toUs(Clock::now() - ideal));
        }
    });
    thread.join();
    meter.stop(r);
    r.ticks = static_cast<std::int64_t>(r.latencyUs.size());
    r.expected = due;
    return r;
}

// service: the timer service's callback on its own thread, no component in between.
struct ServiceLog {
    Clock::time_point start;
    Clock::duration period;
    std::int64_t due = 0;
    std::int64_t fired = 0; // only the service thread touches it until the event is killed
    std::vector<double> latencyUs;
};

void serviceCallback(platform::UINT, platform::UINT, platform::DWORD_PTR user, platform::DWORD_PTR,
                     platform::DWORD_PTR)
{
    const Clock::time_point now = Clock::now();
    auto *log = reinterpret_cast<ServiceLog *>(user);
    std::int64_t k = ++log->fired;
    Clock::time_point ideal = log->start + log->period * k;
    if (now - ideal > platform::kStallBound) {
        // The service skipped a stall: this callback stands for the latest tick owed.
        k = (now - log->start) / log->period;
        log->fired = k;
        ideal = log->start + log->period * k;
    }
    if (k <= log->due)
        log->latencyUs.push_back(toUs(now - ideal));
}

RunResult runService(const RunPlan &plan)
{
    RunResult r = makeResult("service", plan);
    ServiceLog log;
    log.period = periodOf(plan);
    log.due = dueTicks(plan);
    log.latencyUs.reserve(static_cast<std::size_t>(log.due) + 16);
    const auto p = static_cast<platform::UINT>(plan.periodMs);
    platform::timeBeginPeriod(p);
    Meter meter;
    meter.start();
    // The event's own start is taken inside timeSetEvent, a few hundred ns after this one, so
    // latencies read at most that much high.
    log.start = Clock::now();
    const platform::UINT id =
        platform::timeSetEvent(p, p, serviceCallback, reinterpret_cast<platform::DWORD_PTR>(&log),
                               platform::TIME_PERIODIC);
    measureSpan(log.start, plan, r, meter,
                [](Clock::time_point t) { std::this_thread::sleep_until(t); });
    platform::timeKillEvent(id); // no callback runs after this returns
    platform::timeEndPeriod(p);
    r.latencyUs = std::move(log.latencyUs);
    r.ticks = static_cast<std::int64_t>(r.latencyUs.size());
    r.expected = log.due;
    return r;
}

// A TMMTimer made stopped, so that its start can be timed on its own.
std::unique_ptr<TMMTimer> makeStoppedTimer(int periodMs)
{
    auto timer = std::make_unique<TMMTimer>(nullptr);
    timer->SetEnabled(false);
    timer->SetInterval(static_cast<platform::Cardinal>(periodMs));
    return timer;
}

// mmtimer with one instance, and instances with N: each timer counts its own ticks.
RunResult runTimers(const char *method, const RunPlan &plan)
{
    RunResult r = makeResult(method, plan);
    const int n = plan.instances;
    std::vector<std::unique_ptr<TMMTimer>> timers;
    std::vector<std::unique_ptr<TickLog>> logs;
    for (int i = 0; i < n; ++i) {
        timers.push_back(makeStoppedTimer(plan.periodMs));
        logs.push_back(std::make_unique<TickLog>(periodOf(plan), dueTicks(plan)));
        TickLog *log = logs.back().get();
        timers.back()->SetOnTimer([log](QObject *) { log->record(Clock::now()); });
    }
    QCoreApplication::processEvents();

    Meter meter;
    meter.start();
    for (int i = 0; i < n; ++i) {
        logs[i]->begin(Clock::now());
        timers[i]->SetEnabled(true);
    }
    // Every timer gets the same span from its own start.
    const Clock::time_point last = logs.back()->start();
    const auto span = spanOf(plan);
    runEventLoopUntil(logs.front()->start() + span);
    meter.stop(r);
    runEventLoopUntil(last + span + kGrace);
    timers.clear();

    double minShare = 100;
    for (auto &log : logs) {
        r.ticks += log->calls();
        r.expected += log->due();
        minShare =
            std::min(minShare, 100.0 * static_cast<double>(log->calls()) /
                                   static_cast<double>(std::max<std::int64_t>(1, log->due())));
        r.latencyUs.insert(r.latencyUs.end(), log->latencyUs().begin(), log->latencyUs().end());
    }
    if (std::string(method) == "instances")
        r.minSharePct = minShare;
    return r;
}

RunResult runMMTimer(const RunPlan &plan)
{
    RunPlan one = plan;
    one.instances = 1;
    return runTimers("mmtimer", one);
}

RunResult runInstances(const RunPlan &plan)
{
    return runTimers("instances", plan);
}

// qtimer: a precise QTimer on the same thread and event loop.
RunResult runQTimer(const RunPlan &plan)
{
    RunResult r = makeResult("qtimer", plan);
    TickLog log(periodOf(plan), dueTicks(plan));
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setInterval(plan.periodMs);
    QObject::connect(&timer, &QTimer::timeout, [&log] { log.record(Clock::now()); });
    QCoreApplication::processEvents();

    Meter meter;
    meter.start();
    log.begin(Clock::now());
    timer.start();
    measureSpan(log.start(), plan, r, meter, runEventLoopUntil);
    timer.stop();
    r.ticks = log.calls();
    r.expected = log.due();
    r.latencyUs = std::move(log.latencyUs());
    return r;
}

#ifdef MMTIMER_BENCH_WINDOW
// The real service, installed through the public seam, counting the callbacks it makes for the
// events made through it: each goes through a trampoline that counts it and calls the real one.
class CountingTimerService final : public platform::TimerService {
public:
    std::uint64_t callbacks() const { return m_callbacks.load(std::memory_order_relaxed); }

    platform::MMRESULT timeGetDevCaps(platform::TIMECAPS *ptc, platform::UINT cbtc) override
    {
        return platform::systemTimerService().timeGetDevCaps(ptc, cbtc);
    }
    platform::MMRESULT timeBeginPeriod(platform::UINT uPeriod) override
    {
        return platform::systemTimerService().timeBeginPeriod(uPeriod);
    }
    platform::MMRESULT timeEndPeriod(platform::UINT uPeriod) override
    {
        return platform::systemTimerService().timeEndPeriod(uPeriod);
    }
    platform::UINT timeSetEvent(platform::UINT uDelay, platform::UINT uResolution,
                                platform::LPTIMECALLBACK lpTimeProc, platform::DWORD_PTR dwUser,
                                platform::UINT fuEvent) override
    {
        Event &e = m_events.emplace_back(Event{this, lpTimeProc, dwUser});
        return platform::systemTimerService().timeSetEvent(
            uDelay, uResolution, lpTimeProc ? trampoline : nullptr,
            reinterpret_cast<platform::DWORD_PTR>(&e), fuEvent);
    }
    platform::MMRESULT timeKillEvent(platform::UINT uTimerID) override
    {
        return platform::systemTimerService().timeKillEvent(uTimerID);
    }

private:
    struct Event {
        CountingTimerService *service;
        platform::LPTIMECALLBACK callback;
        platform::DWORD_PTR user;
    };

    static void trampoline(platform::UINT id, platform::UINT msg, platform::DWORD_PTR user,
                           platform::DWORD_PTR dw1, platform::DWORD_PTR dw2)
    {
        const auto *e = reinterpret_cast<const Event *>(user);
        e->service->m_callbacks.fetch_add(1, std::memory_order_relaxed);
        e->callback(id, msg, e->user, dw1, dw2);
    }

    std::deque<Event> m_events; // one per event made, never moved; the GUI thread's
    std::atomic<std::uint64_t> m_callbacks{0};
};

// window: the real TForm1, its slider at the period, drawing its picture on every tick. Its
// handler is wrapped to time each call; the form counts what it handled, the service what it
// fired.
RunResult runWindow(const RunPlan &plan)
{
    RunResult r = makeResult("window", plan);
    CountingTimerService service; // outlives the form, whose events it made
    const platform::ScopedTimerService installed(service);
    TForm1 form;
    form.show();                                   // a hidden widget would skip its painting
    form.BtnPauseReplayClick(form.BtnPauseReplay); // paused, so that the start can be timed
    form.trbInterval->SetPosition(plan.periodMs);
    TickLog log(periodOf(plan), dueTicks(plan));
    const TNotifyEvent handler = form.MMTimer1->OnTimer();
    form.MMTimer1->SetOnTimer([&log, handler](QObject *sender) {
        log.record(Clock::now());
        handler(sender);
    });
    QCoreApplication::processEvents();

    const platform::Integer handledBefore = form.TickCount();
    const std::uint64_t firedBefore = service.callbacks();
    Meter meter;
    meter.start();
    log.begin(Clock::now());
    form.BtnPauseReplayClick(form.BtnPauseReplay);
    runEventLoopUntil(log.start() + spanOf(plan));
    meter.stop(r);
    r.handled = form.TickCount() - handledBefore;
    r.fired = static_cast<std::int64_t>(service.callbacks() - firedBefore);
    runEventLoopUntil(log.start() + spanOf(plan) + kGrace);
    form.BtnPauseReplayClick(form.BtnPauseReplay);
    r.ticks = log.calls();
    r.expected = log.due();
    r.latencyUs = std::move(log.latencyUs());
    return r;
}
#endif

} // namespace

const std::vector<Method> &allMethods()
{
    static const std::vector<Method> methods = [] {
        std::vector<Method> list{{"limit", runLimit},
                                 {"service", runService},
                                 {"mmtimer", runMMTimer},
                                 {"qtimer", runQTimer}};
#ifdef MMTIMER_BENCH_WINDOW
        list.push_back({"window", runWindow});
#endif
        list.push_back({"instances", runInstances, true});
        return list;
    }();
    return methods;
}

} // namespace bench
