#include "Methods.h"

#include "CountingTimerService.h"
#include <mmtimer/LatenessHistogram_p.h>
#include <mmtimer/MMTimer.h>
#include <mmtimer/Timer.h>
#ifdef MMTIMER_BENCH_WINDOW
#include <Unit1.h>
#endif
#include <mmtimer/TimerService.h>
#include <platform/ThreadWake.h>
#include <platform/TimerService_p.h>

#ifdef MMTIMER_BENCH_QML
#include "QmlSink.h"

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#endif

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>

#include <cmath>
#include <fstream>
#include <string>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <linux/futex.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define MMTIMER_BENCH_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#include <sanitizer/tsan_interface.h>
#define MMTIMER_BENCH_TSAN 1
#endif
#endif

namespace bench {
namespace {

// Qt hands a posted event to the receiver's thread under locks that ThreadSanitizer cannot see
// in a Qt built without it; these marks tell it of the hand-off, so the event the posting
// thread wrote is not taken for a race when the receiver reads or frees it.
#ifdef MMTIMER_BENCH_TSAN
void handOff(QEvent *event)
{
    __tsan_release(event);
}
void takeOver(QEvent *event)
{
    __tsan_acquire(event);
}
#else
void handOff(QEvent *) {}
void takeOver(QEvent *) {}
#endif

// steady_clock is CLOCK_MONOTONIC, the clock the timer service schedules on.
using Clock = std::chrono::steady_clock;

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

// The handler-side log of one periodic source. Each call is measured against the due time of
// the latest tick it stands for, signed: an early call reads negative, a late one is never folded
// into a period. It counts once, for that tick, when the tick is due within the run; a call for a
// tick already counted (its timer handed it over twice) is measured but not counted again.
class TickLog {
public:
    TickLog(const RunPlan &plan, const char *method);

    // A stamp taken before the start call: every tick of the run is due after it.
    void begin(Clock::time_point start) { m_start = start; }

    // A call for the tick due at due, as the timer's own schedule says.
    void record(Clock::time_point now, Clock::time_point due) { take(now, due, true); }

    // The same for a source that queues a call per tick: one that a newer tick has overtaken
    // (due a period or more ago) is what a merging source would have folded into its next call,
    // so it is measured but counts as missed.
    void recordQueued(Clock::time_point now, Clock::time_point due)
    {
        take(now, due, now - due < m_period);
    }

    // A call of a source that says no due time: it stands for the latest tick at or before it on
    // a grid from the stamp before the start call. Its schedule started after that stamp, so the
    // figure is an upper bound of its lateness.
    void recordOnGrid(Clock::time_point now)
    {
        record(now, m_start + m_period * ((now - m_start) / m_period));
    }

    Clock::time_point start() const { return m_start; }
    std::int64_t calls() const { return m_calls; }
    std::int64_t due() const { return m_due; }
    std::vector<double> &latencyUs() { return m_latencyUs; }

private:
    void take(Clock::time_point now, Clock::time_point due, bool counts)
    {
        // Ticks due a little after the span still count: the timer took its start a little
        // after the stamp, so its last tick of the span is due that much after the span's end.
        if (due <= m_start || due > m_start + m_span + m_period / 2)
            return;
        if (m_plant == Plant::Merge && ++m_seen % 10 == 0)
            return;
        if (m_plant == Plant::Early)
            due += m_period;
        m_latencyUs.push_back(toUs(now - due));
        if (counts && due > m_latest) {
            ++m_calls;
            m_latest = due;
        }
    }

    Clock::duration m_period;
    Clock::duration m_span;
    std::int64_t m_due;
    Plant m_plant;
    Clock::time_point m_start;
    Clock::time_point m_latest; // the due time of the latest tick counted
    std::int64_t m_calls = 0;
    std::int64_t m_seen = 0;
    std::vector<double> m_latencyUs;
};

RunResult makeResult(const char *method, const RunPlan &plan)
{
    RunResult r;
    r.method = method;
    r.periodNs = plan.periodNs;
    r.instances = plan.instances;
    r.rep = plan.rep;
    return r;
}

Clock::duration periodOf(const RunPlan &plan)
{
    return std::chrono::nanoseconds(plan.periodNs);
}

bool isWholeMs(const RunPlan &plan)
{
    return plan.periodNs % 1'000'000 == 0;
}

// The period of a method built on a millisecond interval; such methods are never planned at
// other periods.
int wholeMsOf(const RunPlan &plan, const char *method)
{
    if (!isWholeMs(plan))
        throw std::runtime_error(method + std::string(": takes whole milliseconds only"));
    return static_cast<int>(plan.periodNs / 1'000'000);
}

Clock::duration spanOf(const RunPlan &plan)
{
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(plan.seconds));
}

std::int64_t dueTicks(const RunPlan &plan)
{
    return spanOf(plan) / periodOf(plan);
}

TickLog::TickLog(const RunPlan &plan, const char *method)
    : m_period(periodOf(plan))
    , m_span(spanOf(plan))
    , m_due(dueTicks(plan))
    , m_plant(isOurs(method) ? plan.plant : Plant::None)
{
    m_latencyUs.reserve(static_cast<std::size_t>(m_due) + 16);
}

double threadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Spins until the calling thread has used this much CPU: a planted delay and cost that no load
// can shorten.
void spinCpu(std::chrono::nanoseconds cpu)
{
    const double until = threadCpuSeconds() + std::chrono::duration<double>(cpu).count();
    while (threadCpuSeconds() < until) {
    }
}

// The start of a handler call of method, read first thing in the handler; after the planted
// fault, if any, that makes the calls of this project late or dear.
Clock::time_point callStart(const RunPlan &plan, const char *method)
{
    if (isOurs(method)) {
        if (plan.plant == Plant::Late ||
            (plan.plant == Plant::Qml && std::string(method) == "qmlmmtimer"))
            spinCpu(periodOf(plan) / 2);
    }
    return Clock::now();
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

timespec timespecOf(Clock::duration d)
{
    timespec ts{};
    ts.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    ts.tv_nsec =
        std::chrono::duration_cast<std::chrono::nanoseconds>(d - std::chrono::seconds(ts.tv_sec))
            .count();
    return ts;
}

// The finest wake a thread can ask for: an absolute CLOCK_MONOTONIC deadline. The calling
// thread should have set its timer slack to 1 ns first (prctl PR_SET_TIMERSLACK).
void sleepUntil(Clock::time_point deadline)
{
    const timespec ts = timespecOf(deadline.time_since_epoch());
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
    }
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
            sleepUntil(ideal);
            r.latencyUs.push_back(toUs(Clock::now() - ideal));
        }
    });
    thread.join();
    meter.stop(r);
    r.ticks = r.calls = static_cast<std::int64_t>(r.latencyUs.size());
    r.expected = due;
    // What the machine itself took from a thread: wakes a period or more late, after which any
    // timer would have merged or missed a tick.
    r.lost = std::count_if(r.latencyUs.begin(), r.latencyUs.end(),
                           [&](double us) { return us >= toUs(period); });
    return r;
}

// The futex word is the atomic's own int: the kernel compares and waits on that address.
static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);

long futex(std::atomic<int> &word, int op, int value)
{
    return syscall(SYS_futex, reinterpret_cast<int *>(&word), op, value, nullptr, nullptr, 0);
}

// handoff: limit's sleeping thread hands each tick to a second bare thread through a futex.
// Nothing but the wake sits in between, so no design that runs its handler on another thread
// than the one that sleeps can do better.
RunResult runHandoff(const RunPlan &plan)
{
    RunResult r = makeResult("handoff", plan);
    const auto period = periodOf(plan);
    const std::int64_t due = dueTicks(plan);
    if (due > std::numeric_limits<int>::max())
        throw std::runtime_error("handoff: too many ticks for a futex word");
    r.latencyUs.reserve(static_cast<std::size_t>(due));
    std::atomic<int> latest{0}; // the latest tick handed over
    Clock::time_point start;    // written before the first tick is handed over
    Meter meter;
    meter.start();
    std::thread woken([&] {
        int seen = 0;
        while (seen < due) {
            const int k = latest.load(std::memory_order_acquire);
            if (k == seen) {
                futex(latest, FUTEX_WAIT_PRIVATE, seen); // returns at once if it has moved on
                continue;
            }
            r.latencyUs.push_back(toUs(Clock::now() - (start + period * k)));
            seen = k; // ticks handed over while this thread was not looking merged into this one
        }
    });
    std::thread sleeper([&] {
        prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
        start = Clock::now();
        for (int k = 1; k <= due; ++k) {
            sleepUntil(start + period * k);
            latest.store(k, std::memory_order_release);
            futex(latest, FUTEX_WAKE_PRIVATE, 1);
        }
    });
    sleeper.join();
    woken.join();
    meter.stop(r);
    r.ticks = r.calls = static_cast<std::int64_t>(r.latencyUs.size());
    r.expected = due;
    return r;
}

// Watches the due times a service event names: each must be the first one's plus a whole
// number of periods, whatever the period; a schedule reckoned in rounded steps drifts off it.
// Touched only by the service thread until the event is killed.
class DriftLog {
public:
    explicit DriftLog(Clock::duration period)
        : m_period(std::chrono::nanoseconds(period).count())
    {
    }
    void note(platform::DWORD_PTR dw1)
    {
        const auto due = platform::dueNsOf(dw1);
        if (m_first < 0)
            m_first = due;
        const std::int64_t off = (due - m_first) % m_period;
        m_driftNs = std::max(m_driftNs, std::min(off, m_period - off));
    }
    std::int64_t driftNs() const { return m_first < 0 ? -1 : m_driftNs; }

private:
    std::int64_t m_period;
    std::int64_t m_first = -1;
    std::int64_t m_driftNs = 0;
};

// service: the timer service's callback on its own thread, no component in between, measured
// against the due time the service names.
struct ServiceLog {
    Clock::time_point end; // the last tick counted is due at or before it
    Clock::duration period;
    Plant plant = Plant::None;
    // Only the service thread touches these until the event is killed.
    std::int64_t seen = 0;
    std::vector<double> latencyUs;
    std::optional<DriftLog> drift;
};

void serviceCallback(platform::UINT, platform::UINT, platform::DWORD_PTR user,
                     platform::DWORD_PTR dw1, platform::DWORD_PTR)
{
    const Clock::time_point now = Clock::now();
    auto *log = reinterpret_cast<ServiceLog *>(user);
    log->drift->note(dw1);
    const Clock::time_point due{std::chrono::nanoseconds(platform::dueNsOf(dw1))};
    if (due > log->end || (log->plant == Plant::Merge && ++log->seen % 10 == 0))
        return;
    log->latencyUs.push_back(toUs(now - (log->plant == Plant::Early ? due + log->period : due)));
}

RunResult runService(const RunPlan &plan)
{
    RunResult r = makeResult("service", plan);
    ServiceLog log;
    const auto period = periodOf(plan);
    const std::int64_t due = dueTicks(plan);
    log.latencyUs.reserve(static_cast<std::size_t>(due) + 16);
    log.drift.emplace(period);
    log.period = period;
    log.plant = plan.plant;
    // Whole milliseconds go through timeSetEvent, as a TMMTimer's do; other periods through
    // timeSetEventNs, as an mmtimer::Timer's.
    const bool wholeMs = isWholeMs(plan);
    const auto p = wholeMs ? static_cast<platform::UINT>(plan.periodNs / 1'000'000) : 1u;
    platform::timeBeginPeriod(p);
    Meter meter;
    meter.start();
    const Clock::time_point start = Clock::now();
    // The event takes its start inside timeSetEvent, just after the stamp: half a period of
    // slack keeps its last tick of the span.
    log.end = start + spanOf(plan) + period / 2;
    const auto user = reinterpret_cast<platform::DWORD_PTR>(&log);
    const platform::UINT id =
        wholeMs ? platform::timeSetEvent(p, p, serviceCallback, user, platform::TIME_PERIODIC)
                : platform::timeSetEventNs(period, start + period, serviceCallback, user,
                                           std::chrono::nanoseconds(0));
    if (id == 0)
        throw std::runtime_error("service: the service refused the period");
    measureSpan(start, plan, r, meter,
                [](Clock::time_point t) { std::this_thread::sleep_until(t); });
    platform::timeKillEvent(id); // no callback runs after this returns
    platform::timeEndPeriod(p);
    r.driftNs = log.drift->driftNs();
    r.latencyUs = std::move(log.latencyUs);
    r.ticks = r.calls = static_cast<std::int64_t>(r.latencyUs.size());
    r.expected = due;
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

// Notes when the GUI thread's event loop hands over each event, so that a handler can tell how
// long ago the event that called it was taken: the filter runs just before delivery.
class DeliveryClock : public QObject {
public:
    DeliveryClock() { QCoreApplication::instance()->installEventFilter(this); }
    ~DeliveryClock() override { QCoreApplication::instance()->removeEventFilter(this); }
    Clock::time_point last() const { return m_last; }

protected:
    bool eventFilter(QObject *, QEvent *) override
    {
        m_last = Clock::now();
        return false;
    }

private:
    Clock::time_point m_last;
};

// The service's record of each event's schedule, for the methods whose timer says no due time
// (TMMTimer). Installed in the seam, it passes every call on to the service it found there and
// notes the due time of each tick, in order, before the tick's callback runs. A handler call
// stands for the latest of the ticks its Expirations() counts, so the sum of them over the calls
// names the tick, and the record its due time, with no guess about which tick was handed over.
class ScheduleRecorder final : public platform::TimerService {
public:
    // One event the service made: filled on the service thread, read on the GUI thread.
    class Event {
    public:
        // The due time of the event's tick k, counted from 1; the epoch for a tick not fired.
        Clock::time_point dueOf(std::int64_t k)
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            if (k < 1 || k > static_cast<std::int64_t>(m_dues.size()))
                return {};
            return m_dues[static_cast<std::size_t>(k - 1)];
        }

    private:
        friend class ScheduleRecorder;
        platform::LPTIMECALLBACK m_callback = nullptr;
        platform::DWORD_PTR m_user = 0;
        std::chrono::nanoseconds m_cost{0};
        std::mutex m_mutex;
        std::vector<Clock::time_point> m_dues;
    };

    // cost: CPU spent on the service thread in each callback, a planted fault (0: none).
    explicit ScheduleRecorder(std::chrono::nanoseconds cost = std::chrono::nanoseconds(0))
        : m_inner(platform::currentTimerService())
        , m_cost(cost)
        , m_installed(*this)
    {
    }

    // The event made last (the one a timer just enabled made), or null.
    Event *latest() { return m_events.empty() ? nullptr : &m_events.back(); }

    platform::MMRESULT timeGetDevCaps(platform::TIMECAPS *ptc, platform::UINT cbtc) override
    {
        return m_inner.timeGetDevCaps(ptc, cbtc);
    }
    platform::MMRESULT timeBeginPeriod(platform::UINT uPeriod) override
    {
        return m_inner.timeBeginPeriod(uPeriod);
    }
    platform::MMRESULT timeEndPeriod(platform::UINT uPeriod) override
    {
        return m_inner.timeEndPeriod(uPeriod);
    }
    platform::UINT timeCreateEvent(const platform::EventRequest &request) override
    {
        platform::EventRequest recorded = request;
        recorded.callback = wrap(request.callback);
        recorded.user = made(request.callback, request.user);
        return m_inner.timeCreateEvent(recorded);
    }
    platform::MMRESULT timeKillEvent(platform::UINT uTimerID) override
    {
        return m_inner.timeKillEvent(uTimerID);
    }
    platform::MMRESULT timeAdjustLead(platform::UINT uTimerID,
                                      std::chrono::nanoseconds lead) override
    {
        return m_inner.timeAdjustLead(uTimerID, lead);
    }
    platform::MMRESULT timeReanchorEvent(platform::UINT uTimerID,
                                         Clock::time_point firstDue) override
    {
        return m_inner.timeReanchorEvent(uTimerID, firstDue);
    }
    Clock::time_point now() const override { return m_inner.now(); }
    std::chrono::nanoseconds timeAsleep() const override { return m_inner.timeAsleep(); }

private:
    static platform::LPTIMECALLBACK wrap(platform::LPTIMECALLBACK callback)
    {
        return callback ? trampoline : nullptr;
    }
    platform::DWORD_PTR made(platform::LPTIMECALLBACK callback, platform::DWORD_PTR user)
    {
        Event &e = m_events.emplace_back();
        e.m_callback = callback;
        e.m_user = user;
        e.m_cost = m_cost;
        return reinterpret_cast<platform::DWORD_PTR>(&e);
    }
    static void trampoline(platform::UINT id, platform::UINT msg, platform::DWORD_PTR user,
                           platform::DWORD_PTR dw1, platform::DWORD_PTR dw2)
    {
        auto *e = reinterpret_cast<Event *>(user);
        {
            const std::lock_guard<std::mutex> lock(e->m_mutex);
            if (msg == 0)
                e->m_dues.emplace_back(std::chrono::nanoseconds(platform::dueNsOf(dw1)));
        }
        e->m_callback(id, msg, e->m_user, dw1, dw2);
        if (e->m_cost.count() > 0)
            spinCpu(e->m_cost);
    }

    platform::TimerService &m_inner;
    std::chrono::nanoseconds m_cost;
    std::deque<Event> m_events; // one per event made, never moved; made on the GUI thread
    platform::ScopedTimerService m_installed;
};

// mmtimer with one instance, and instances with N: each timer counts its own ticks. lead: one
// timer with plan.leadUs, which also notes how long each tick held the event loop. Each call
// is measured against its tick's due time as the service's record has it.
RunResult runTimers(const char *method, const RunPlan &plan)
{
    RunResult r = makeResult(method, plan);
    const int n = plan.instances;
    // Outlives the timers, whose events it made. The planted crowd fault makes each tick cost
    // the service thread 4 us for every timer running.
    ScheduleRecorder recorder(plan.plant == Plant::Crowd && isOurs(method)
                                  ? std::chrono::nanoseconds(std::chrono::microseconds(4) * n)
                                  : std::chrono::nanoseconds(0));
    std::optional<DeliveryClock> delivery;
    if (plan.leadUs > 0)
        delivery.emplace();
    std::vector<std::unique_ptr<TMMTimer>> timers;
    std::vector<std::unique_ptr<TickLog>> logs;
    std::vector<ScheduleRecorder::Event *> events(static_cast<std::size_t>(n), nullptr);
    std::vector<std::int64_t> ticks(static_cast<std::size_t>(n), 0); // the latest tick called
    const bool held = delivery.has_value();
    if (held)
        r.heldUs.reserve(static_cast<std::size_t>(dueTicks(plan)) + 16);
    for (int i = 0; i < n; ++i) {
        timers.push_back(makeStoppedTimer(wholeMsOf(plan, method)));
        timers.back()->SetLead(static_cast<platform::Cardinal>(plan.leadUs));
        logs.push_back(std::make_unique<TickLog>(plan, method));
        TickLog *log = logs.back().get();
        ScheduleRecorder::Event *const *event = &events[static_cast<std::size_t>(i)];
        TMMTimer *timer = timers.back().get();
        // Out of the handler, which the timer copies for each call.
        std::int64_t *tick = &ticks[static_cast<std::size_t>(i)];
        timers.back()->SetOnTimer(
            [&plan, method, log, event, timer, tick, &delivery, &r, held](QObject *) {
                const Clock::time_point now = callStart(plan, method);
                *tick += timer->Expirations();
                log->record(now, (*event)->dueOf(*tick));
                if (held)
                    r.heldUs.push_back(toUs(now - delivery->last()));
            });
    }
    QCoreApplication::processEvents();

    Meter meter;
    meter.start();
    for (std::size_t i = 0; i < timers.size(); ++i) {
        logs[i]->begin(Clock::now());
        timers[i]->SetEnabled(true);
        events[i] = recorder.latest();
        if (!events[i])
            throw std::runtime_error(method + std::string(": the timer made no event"));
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
    r.calls = r.ticks;
    if (std::string(method) == "instances")
        r.minSharePct = minShare;
    return r;
}

// One event per tick, naming the tick's due time.
class TickEvent : public QEvent {
public:
    explicit TickEvent(Clock::time_point due)
        : QEvent(kind())
        , m_due(due)
    {
    }
    static QEvent::Type kind()
    {
        static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
        return type;
    }
    Clock::time_point due() const { return m_due; }

private:
    Clock::time_point m_due;
};

class TickReceiver : public QObject {
public:
    explicit TickReceiver(TickLog &log)
        : m_log(log)
    {
    }
    bool event(QEvent *e) override
    {
        const Clock::time_point now = Clock::now(); // before anything else the handler does
        takeOver(e); // every event: the type is read before we know the event is ours
        if (e->type() != TickEvent::kind())
            return QObject::event(e);
        m_log.recordQueued(now, static_cast<TickEvent *>(e)->due());
        return true;
    }

private:
    TickLog &m_log;
};

// The sleeping thread of post and floor: posts one event per tick to an object on the GUI
// thread. With wakeAhead it wakes that much before each due time and spins to it.
RunResult runPosting(const char *method, const RunPlan &plan, std::chrono::nanoseconds wakeAhead)
{
    RunResult r = makeResult(method, plan);
    const auto period = periodOf(plan);
    TickLog log(plan, method);
    TickReceiver receiver(log);
    QCoreApplication::processEvents();

    Meter meter;
    meter.start();
    log.begin(Clock::now());
    std::int64_t spunNs = 0; // the sleeper's, read after it is joined
    std::thread sleeper([&receiver, &log, &spunNs, period, wakeAhead] {
        prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
        for (std::int64_t k = 1; k <= log.due(); ++k) {
            const Clock::time_point due = log.start() + period * k;
            sleepUntil(due - wakeAhead);
            const Clock::time_point woke = Clock::now();
            while (Clock::now() < due) {
            }
            if (woke < due)
                spunNs += std::chrono::nanoseconds(Clock::now() - woke).count();
            auto *event = new TickEvent(due);
            handOff(event);
            QCoreApplication::postEvent(&receiver, event);
        }
    });
    measureSpan(log.start(), plan, r, meter, runEventLoopUntil);
    sleeper.join(); // events still queued die with the receiver and count as missed
    r.spunNs = spunNs;
    r.ticks = r.calls = log.calls();
    r.expected = log.due();
    r.latencyUs = std::move(log.latencyUs());
    return r;
}

// post: limit's sleeping thread posts one event per tick to an object on the GUI thread; the
// plainest way for a Qt program to bring a tick from a thread of its own to its GUI thread.
RunResult runPost(const RunPlan &plan)
{
    return runPosting("post", plan, std::chrono::nanoseconds(0));
}

// floor: the best a design with a thread of its own can do: the thread wakes ahead of each due
// time by what its wakes take at most on an idle machine (200 us, a quarter period at most),
// spins to it and posts the tick to the GUI thread. What is left is the GUI thread's wake.
RunResult runFloor(const RunPlan &plan)
{
    return runPosting(
        "floor", plan,
        std::min<std::chrono::nanoseconds>(std::chrono::microseconds(200), periodOf(plan) / 4));
}

// servicepost: a timeSetEventNs event whose callback posts one event per tick, naming it, to
// an object on the GUI thread: the service and the hand-over an mmtimer::Timer is built on.
struct ServicePost {
    TickReceiver *receiver;
    std::optional<DriftLog> drift; // the service thread's until the event is killed

    static void tick(platform::UINT, platform::UINT, platform::DWORD_PTR user,
                     platform::DWORD_PTR dw1, platform::DWORD_PTR)
    {
        auto *self = reinterpret_cast<ServicePost *>(user);
        self->drift->note(dw1);
        auto *event =
            new TickEvent(Clock::time_point(std::chrono::nanoseconds(platform::dueNsOf(dw1))));
        handOff(event);
        QCoreApplication::postEvent(self->receiver, event);
    }
};

RunResult runServicePost(const RunPlan &plan)
{
    RunResult r = makeResult("servicepost", plan);
    const auto period = periodOf(plan);
    TickLog log(plan, "servicepost");
    TickReceiver receiver(log);
    QCoreApplication::processEvents();

    Meter meter;
    meter.start();
    log.begin(Clock::now());
    const Clock::time_point firstDue = log.start() + period;
    ServicePost post{&receiver, DriftLog(period)};
    const platform::UINT id = platform::timeSetEventNs(period, firstDue, ServicePost::tick,
                                                       reinterpret_cast<platform::DWORD_PTR>(&post),
                                                       std::chrono::nanoseconds(0));
    if (id == 0)
        throw std::runtime_error("servicepost: the service refused the period");
    measureSpan(log.start(), plan, r, meter, runEventLoopUntil);
    platform::timeKillEvent(id); // events still queued die with the receiver: missed
    r.driftNs = post.drift->driftNs();
    r.ticks = r.calls = log.calls();
    r.expected = log.due();
    r.latencyUs = std::move(log.latencyUs());
    return r;
}

// timerfd: the kernel's periodic timer on an absolute schedule, watched by the GUI thread's
// event loop; how a Qt program gets ticks on its GUI thread without a thread of its own.
RunResult runTimerfd(const RunPlan &plan)
{
    RunResult r = makeResult("timerfd", plan);
    const auto period = periodOf(plan);
    TickLog log(plan, "timerfd");
    // Declared before the notifier, so closed after it.
    const struct Fd {
        int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        ~Fd()
        {
            if (fd >= 0)
                close(fd);
        }
    } timer;
    if (timer.fd < 0)
        throw std::runtime_error("timerfd: timerfd_create failed");
    std::int64_t expired = 0; // ticks the kernel has counted since the timer was armed
    QSocketNotifier notifier(timer.fd, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated,
                     [fd = timer.fd, &log, &expired, period] {
                         std::uint64_t count = 0;
                         if (read(fd, &count, sizeof count) != sizeof count)
                             return; // nothing expired: a spurious activation is no tick
                         // Timed after the read (about a microsecond), so that the count holds no
                         // tick due after the time taken.
                         const Clock::time_point now = Clock::now();
                         expired += static_cast<std::int64_t>(count);
                         // The call stands for the latest expired tick, due where the schedule
                         // armed below puts it; with a count above 1 the ones before it are never
                         // recorded, so they land in missed.
                         log.recordQueued(now, log.start() + period * expired);
                     });
    QCoreApplication::processEvents();

    Meter meter;
    meter.start();
    log.begin(Clock::now());
    itimerspec schedule{};
    schedule.it_interval = timespecOf(period);
    schedule.it_value = timespecOf((log.start() + period).time_since_epoch());
    if (timerfd_settime(timer.fd, TFD_TIMER_ABSTIME, &schedule, nullptr) != 0)
        throw std::runtime_error("timerfd: timerfd_settime failed");
    measureSpan(log.start(), plan, r, meter, runEventLoopUntil);
    const itimerspec disarm{};
    timerfd_settime(timer.fd, 0, &disarm, nullptr);
    r.ticks = r.calls = log.calls();
    r.expected = log.due();
    r.latencyUs = std::move(log.latencyUs());
    return r;
}

RunResult runMMTimer(const RunPlan &plan)
{
    RunPlan one = plan;
    one.instances = 1;
    one.leadUs = 0;
    return runTimers("mmtimer", one);
}

// The log of an mmtimer::Timer's timeout() calls. Each call names the due time of the latest
// tick it stands for (dueTime()) and how many ticks it stands for (expirations()), so lateness
// is taken from the timer's own schedule and a merged tick still counts as a tick. Trusting
// those two figures is checked, not assumed: every call must put the timer's start at the same
// instant, within the moments just before and after start(); a tick lost or a due time off
// the nanosecond grid moves it, and the distance is reported as drift.
class ExpirationLog {
public:
    explicit ExpirationLog(const RunPlan &plan)
        : m_period(plan.periodNs)
        , m_span(spanOf(plan))
        , m_due(dueTicks(plan))
        , m_plant(plan.plant)
    {
        m_latencyUs.reserve(static_cast<std::size_t>(m_due) + 16);
    }

    // The moments read just before and just after start(): the timer took its start between.
    void begin(Clock::time_point before, Clock::time_point after)
    {
        m_before = before;
        m_after = after;
    }

    void record(Clock::time_point now, Clock::time_point due, qint64 expirations)
    {
        if (expirations < 1)
            return; // not in a call
        if (m_plant == Plant::Merge && ++m_seen % 10 == 0)
            return;             // a call lost: the ticks it stood for too
        m_index += expirations; // the latest tick this call stands for, counted from 1
        const Clock::time_point start = due - m_period * m_index;
        if (!m_start) {
            m_start = start;
            m_startMin = m_startMax = start;
        }
        m_startMin = std::min(m_startMin, start);
        m_startMax = std::max(m_startMax, start);
        // Counted against the span from the timer's own start, as far as the first call puts
        // it: ticks due after its end are not counted, even in a call that holds earlier ones.
        const Clock::time_point end = *m_start + m_span;
        std::int64_t within = expirations;
        if (due > end)
            within -= (due - end + m_period - std::chrono::nanoseconds(1)) / m_period;
        if (within <= 0)
            return;
        m_ticks += within;
        ++m_calls;
        if (due <= end)
            m_latencyUs.push_back(toUs(now - (m_plant == Plant::Early ? due + m_period : due)));
    }

    // The farthest the timer's start, as the calls put it, strays: between calls, and outside
    // the moments around start(). 0 when every tick was counted on the exact schedule.
    std::int64_t driftNs() const
    {
        if (!m_start)
            return -1;
        const auto outside = std::max(m_before - m_startMin, Clock::duration::zero()) +
                             std::max(m_startMax - m_after, Clock::duration::zero());
        return std::chrono::nanoseconds(m_startMax - m_startMin + outside).count();
    }

    void fill(RunResult &r)
    {
        r.ticks = m_ticks;
        r.calls = m_calls;
        r.expected = m_due;
        r.driftNs = driftNs();
        r.latencyUs = std::move(m_latencyUs);
    }

private:
    std::chrono::nanoseconds m_period;
    Clock::duration m_span;
    std::int64_t m_due;
    Plant m_plant;
    std::int64_t m_seen = 0;
    Clock::time_point m_before, m_after;
    std::optional<Clock::time_point> m_start;
    Clock::time_point m_startMin, m_startMax;
    std::int64_t m_index = 0;
    std::int64_t m_ticks = 0;
    std::int64_t m_calls = 0;
    std::vector<double> m_latencyUs;
};

// What recording one call in the statistics costs, in ns: the histogram and the counters, on
// lateness spread as a timer's is, over enough calls that the clock's reads are noise.
double statisticsCostNs()
{
    constexpr int kCalls = 1'000'000;
    mmtimer::detail::LatenessHistogram histogram;
    std::uint64_t calls = 0, ticks = 0;
    const Clock::time_point begin = Clock::now();
    for (int i = 0; i < kCalls; ++i) {
        ++calls;
        ticks += 1;
        histogram.add(std::chrono::nanoseconds(20'000 + (std::int64_t{i} * 7919) % 200'000));
    }
    const Clock::time_point end = Clock::now();
    // Read back, so the loop's stores are not optimised away.
    if (histogram.count() != calls || ticks != calls || histogram.percentile(0.99).count() <= 0)
        throw std::runtime_error("nostats: the histogram lost calls");
    return static_cast<double>(std::chrono::nanoseconds(end - begin).count()) / kCalls;
}

// timer: an mmtimer::Timer on the GUI thread, measured as mmtimer measures a TMMTimer, at any
// period to the nanosecond. nostats: the same with its statistics off, so that the two runs'
// CPU per tick show what the statistics cost.
// servicetimer: the same timer kept on the service thread and a post, the path every timer took
// before its own thread woke for it (a service installed through the seam, which forwards to the
// real one, keeps it there, as it keeps a test's).
RunResult runTimerWith(const RunPlan &plan, const char *name, bool statistics, bool viaService)
{
    RunResult r = makeResult(name, plan);
    std::optional<CountingTimerService> forwarding;
    std::optional<platform::ScopedTimerService> installed;
    if (viaService) {
        forwarding.emplace();
        installed.emplace(*forwarding);
    }
    const std::chrono::nanoseconds period(plan.periodNs);
    ExpirationLog log(plan);
    // On its own thread the timer holds the event loop in its spin before the slot: measured
    // from the wake's notifier to the slot, as lead's is from its message.
    std::optional<DeliveryClock> delivery;
    if (!viaService) {
        delivery.emplace();
        r.heldUs.reserve(static_cast<std::size_t>(dueTicks(plan)) + 256);
    }
    mmtimer::Timer timer;
    timer.setStatisticsEnabled(statistics);
    timer.setInterval(period);
    // Every call's lateness() as the timer measured it, the grace's too: what its statistics()
    // summarise, recorded exactly.
    std::vector<double> ownUs;
    ownUs.reserve(static_cast<std::size_t>(dueTicks(plan)) + 256);
    timer.callOnTimeout([&log, &timer, &plan, &ownUs, &delivery, &r, name] {
        const Clock::time_point now = callStart(plan, name);
        log.record(now, timer.dueTime(), timer.expirations());
        ownUs.push_back(static_cast<double>(timer.lateness().count()) / 1000.0);
        if (delivery)
            r.heldUs.push_back(toUs(now - delivery->last()));
    });
    QCoreApplication::processEvents();

    Meter meter;
    meter.start();
    const Clock::time_point before = Clock::now();
    timer.start();
    const Clock::time_point after = Clock::now();
    if (!timer.isActive())
        throw std::runtime_error("timer: mmtimer::Timer did not start");
    log.begin(before, after);
    measureSpan(before, plan, r, meter, runEventLoopUntil);
    timer.stop();
    log.fill(r);
    // Over every call, the grace's too, where the log counts those due within the span.
    const mmtimer::TimerStatistics own = timer.statistics();
    if (statistics) {
        r.apiCalls = static_cast<std::int64_t>(own.calls);
        r.apiP50Us = static_cast<double>(own.latenessP50.count()) / 1000.0;
        r.apiP99Us = static_cast<double>(own.latenessP99.count()) / 1000.0;
        r.apiMaxUs = static_cast<double>(own.latenessMax.count()) / 1000.0;
        r.ownLatenessUs = std::move(ownUs);
    } else {
        r.statsCostNs = statisticsCostNs();
    }
    return r;
}

RunResult runTimer(const RunPlan &plan)
{
    return runTimerWith(plan, "timer", true, false);
}

RunResult runNoStats(const RunPlan &plan)
{
    return runTimerWith(plan, "nostats", false, false);
}

RunResult runServiceTimer(const RunPlan &plan)
{
    return runTimerWith(plan, "servicetimer", true, true);
}

// The GUI thread's voluntary context switches so far: each one a sleep it woke from.
std::int64_t threadWakes()
{
    std::ifstream status("/proc/thread-self/status");
    std::string line;
    const std::string key = "voluntary_ctxt_switches:";
    while (std::getline(status, line))
        if (line.compare(0, key.size(), key) == 0)
            return std::stoll(line.substr(key.size()));
    throw std::runtime_error("coarse: no voluntary_ctxt_switches in /proc/thread-self/status");
}

std::chrono::milliseconds coarsePeriod(int i)
{
    return std::chrono::milliseconds(
        std::llround(20.0 * std::pow(100.0, static_cast<double>(i) / (kCoarseTimers - 1))));
}

// coarse: kCoarseTimers mmtimer::Timers with Qt::CoarseTimer at periods from 20 ms to 2 s, each
// call measured from its dueTime() and as a share of its interval; qtcoarse: as many QTimers
// alike, which say no due time. Both on the GUI thread, for its wakes and the process's CPU.
RunResult runCoarseWith(const RunPlan &plan, bool ours)
{
    const char *name = ours ? "coarse" : "qtcoarse";
    RunResult r = makeResult(name, plan);
    r.periodNs = 0;
    r.instances = kCoarseTimers;
    const auto span = spanOf(plan);
    // What each call leaves, the same few stores for both kinds, so that the handlers cost alike;
    // the figures are worked out after the run.
    struct Call {
        Clock::time_point now;
        Clock::time_point due; // ours: dueTime(); QTimer's: none
        std::int64_t periodNs;
        std::int64_t expirations;
    };
    std::vector<Call> log;
    log.reserve(static_cast<std::size_t>(plan.seconds * 1500) + 256);
    bool counting = true; // the span's calls, not the grace's
    const bool planted = plan.plant != Plant::None && ours;
    std::vector<std::unique_ptr<mmtimer::Timer>> timers;
    std::vector<std::unique_ptr<QTimer>> qtimers;
    for (int i = 0; i < kCoarseTimers; ++i) {
        const std::chrono::milliseconds period = coarsePeriod(i);
        const std::int64_t periodNs = std::chrono::nanoseconds(period).count();
        r.expected += span / period;
        if (!ours) {
            auto timer = std::make_unique<QTimer>();
            timer->setTimerType(Qt::CoarseTimer);
            timer->setInterval(period);
            QObject::connect(timer.get(), &QTimer::timeout, [&log, &counting, periodNs] {
                if (counting)
                    log.push_back({Clock::now(), {}, periodNs, 1});
            });
            qtimers.push_back(std::move(timer));
            continue;
        }
        auto timer = std::make_unique<mmtimer::Timer>();
        timer->setTimerType(Qt::CoarseTimer);
        timer->setInterval(period);
        mmtimer::Timer *t = timer.get();
        timer->callOnTimeout([&log, &counting, &plan, planted, name, t, periodNs] {
            const Clock::time_point now = planted ? callStart(plan, name) : Clock::now();
            if (planted && plan.plant == Plant::Coarse) {
                std::this_thread::sleep_for(std::chrono::microseconds(1));
                std::this_thread::sleep_for(std::chrono::microseconds(1));
                spinCpu(std::chrono::microseconds(200));
            }
            if (counting)
                log.push_back({now, t->dueTime(), periodNs, t->expirations()});
        });
        timers.push_back(std::move(timer));
    }
    QCoreApplication::processEvents();

    Meter meter;
    meter.start();
    const std::int64_t wakesBefore = threadWakes();
    const Clock::time_point start = Clock::now();
    for (auto &t : timers)
        t->start();
    for (auto &t : qtimers)
        t->start();
    runEventLoopUntil(start + span);
    r.wakes = threadWakes() - wakesBefore;
    meter.stop(r);
    counting = false;
    timers.clear();
    qtimers.clear();

    double worstPct = 0;
    for (const Call &c : log) {
        ++r.calls;
        r.ticks += c.expirations;
        if (!ours)
            continue;
        const Clock::time_point due =
            c.due + (plan.plant == Plant::Early ? std::chrono::nanoseconds(c.periodNs)
                                                : std::chrono::nanoseconds(0));
        const double lateUs = toUs(c.now - due);
        r.latencyUs.push_back(lateUs);
        const double pct = 100.0 * lateUs * 1000 / static_cast<double>(c.periodNs);
        worstPct = std::max(worstPct, pct);
    }
    if (ours)
        r.worstSharePct = worstPct;
    return r;
}

RunResult runCoarse(const RunPlan &plan)
{
    return runCoarseWith(plan, true);
}

RunResult runQtCoarse(const RunPlan &plan)
{
    return runCoarseWith(plan, false);
}

RunResult runLead(const RunPlan &plan)
{
    RunPlan one = plan;
    one.instances = 1;
    return runTimers("lead", one);
}

RunResult runInstances(const RunPlan &plan)
{
    RunPlan onTime = plan;
    onTime.leadUs = 0;
    return runTimers("instances", onTime);
}

// qtimer: a precise QTimer on the same thread and event loop.
RunResult runQTimer(const RunPlan &plan)
{
    RunResult r = makeResult("qtimer", plan);
    TickLog log(plan, "qtimer");
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setInterval(wholeMsOf(plan, "qtimer"));
    QObject::connect(&timer, &QTimer::timeout, [&log] { log.recordOnGrid(Clock::now()); });
    QCoreApplication::processEvents();

    Meter meter;
    meter.start();
    log.begin(Clock::now());
    timer.start();
    measureSpan(log.start(), plan, r, meter, runEventLoopUntil);
    timer.stop();
    r.ticks = r.calls = log.calls();
    r.expected = log.due();
    r.latencyUs = std::move(log.latencyUs());
    return r;
}

#ifdef MMTIMER_BENCH_QML
// qmltimer and qmlmmtimer: a timer declared in QML as a user would, its onTriggered handler in
// JavaScript, in a QQmlEngine on the GUI thread. The two differ in one word, the type.
RunResult runQml(const char *method, const char *type, const RunPlan &plan)
{
    RunResult r = makeResult(method, plan);
    TickLog log(plan, method);
    QQmlEngine engine; // MMTimer::qml is linked in: import MMTimer needs no import path
    const mmtimer::Timer *under = nullptr; // MMTimer's: the class it stands on, with its due time
    // MMTimer's own thread holds the event loop in its spin: from the wake's notifier to the
    // handler, as timer's.
    std::optional<DeliveryClock> delivery;
    if (std::string(type) == "MMTimer")
        delivery.emplace();
    QmlSink sink([&] {
        const Clock::time_point now = callStart(plan, method);
        if (delivery)
            r.heldUs.push_back(toUs(now - delivery->last()));
        if (under)
            log.record(now, under->dueTime());
        else
            log.recordOnGrid(now);
    });
    engine.rootContext()->setContextProperty(QStringLiteral("sink"), &sink);
    QQmlComponent component(&engine);
    component.setData(QStringLiteral("import QtQml\nimport MMTimer\n"
                                     "%1 { interval: %2; repeat: true; onTriggered: sink.tick() }")
                          .arg(QLatin1String(type))
                          .arg(wholeMsOf(plan, method))
                          .toUtf8(),
                      QUrl());
    const std::unique_ptr<QObject> timer(component.create());
    if (!timer)
        throw std::runtime_error(method + std::string(": ") +
                                 component.errorString().toStdString());
    // The QML type publishes no due time; the mmtimer::Timer it runs on, its child, does.
    if (std::string(type) == "MMTimer") {
        under = timer->findChild<mmtimer::Timer *>();
        if (!under)
            throw std::runtime_error(method + std::string(": MMTimer has no mmtimer::Timer"));
    }
    QCoreApplication::processEvents();

    Meter meter;
    meter.start();
    // Before the write: the schedule starts inside it, so QML's Timer is measured from a grid
    // that starts no later than its own.
    log.begin(Clock::now());
    timer->setProperty("running", true);
    measureSpan(log.start(), plan, r, meter, runEventLoopUntil);
    timer->setProperty("running", false);
    r.ticks = r.calls = log.calls();
    r.expected = log.due();
    r.latencyUs = std::move(log.latencyUs());
    return r;
}

RunResult runQmlTimer(const RunPlan &plan)
{
    return runQml("qmltimer", "Timer", plan);
}

RunResult runQmlMMTimer(const RunPlan &plan)
{
    return runQml("qmlmmtimer", "MMTimer", plan);
}
#endif

#ifdef MMTIMER_BENCH_WINDOW
// window: the real TForm1, its slider at the period, drawing its picture on every tick. Its
// handler is wrapped to time each call; the form counts what it handled, the service what it
// fired.
RunResult runWindow(const RunPlan &plan)
{
    RunResult r = makeResult("window", plan);
    CountingTimerService service; // outlives the form, whose events it made
    const platform::ScopedTimerService installed(service);
    ScheduleRecorder recorder; // over the counting service: its record names the due times
    TForm1 form;
    form.show();                                   // a hidden widget would skip its painting
    form.BtnPauseReplayClick(form.BtnPauseReplay); // paused, so that the start can be timed
    form.trbInterval->SetPosition(wholeMsOf(plan, "window"));
    TickLog log(plan, "window");
    const TNotifyEvent handler = form.MMTimer1->OnTimer();
    ScheduleRecorder::Event *event = nullptr;
    TMMTimer *timer = form.MMTimer1;
    std::int64_t tick = 0; // the latest tick called; out of the handler, which the timer copies
    form.MMTimer1->SetOnTimer([&plan, &log, &event, &tick, timer, handler](QObject *sender) {
        const Clock::time_point now = callStart(plan, "window");
        tick += timer->Expirations();
        log.record(now, event->dueOf(tick));
        handler(sender);
    });
    QCoreApplication::processEvents();

    const platform::Integer handledBefore = form.TickCount();
    const std::uint64_t firedBefore = service.callbacks();
    Meter meter;
    meter.start();
    log.begin(Clock::now());
    form.BtnPauseReplayClick(form.BtnPauseReplay);
    event = recorder.latest();
    if (!event)
        throw std::runtime_error("window: the form's timer made no event");
    runEventLoopUntil(log.start() + spanOf(plan));
    meter.stop(r);
    r.handled = form.TickCount() - handledBefore;
    r.fired = static_cast<std::int64_t>(service.callbacks() - firedBefore);
    runEventLoopUntil(log.start() + spanOf(plan) + kGrace);
    form.BtnPauseReplayClick(form.BtnPauseReplay);
    r.ticks = r.calls = log.calls();
    r.expected = log.due();
    r.latencyUs = std::move(log.latencyUs());
    return r;
}
#endif

} // namespace

const std::vector<Method> &allMethods()
{
    static const std::vector<Method> methods = [] {
        std::vector<Method> list{
            {"limit", runLimit,
             "a bare thread sleeping to absolute CLOCK_MONOTONIC deadlines with the finest "
             "timer slack: the floor of a thread that wakes by itself"},
            {"floor", runFloor,
             "that thread waking 200 us (a quarter period at most) ahead of each tick, spinning "
             "to it and posting it to the GUI thread: the floor of a hand-over from a thread of "
             "its own, what the service thread and its early wake can do at best"},
            {"handoff", runHandoff,
             "that sleeping thread waking a second bare thread through a futex: the floor of "
             "any design that hands a tick to another thread"},
            {"service", runService,
             "the timer service's callback on its own thread (timeSetEventNs at periods of no "
             "whole ms)",
             false, false, true},
            {"servicepost", runServicePost,
             "a timeSetEventNs callback posting one QEvent per tick to an object on the GUI "
             "thread",
             false, false, true},
            {"mmtimer", runMMTimer,
             "a TMMTimer's OnTimer on the GUI thread; lateness from the due time the service "
             "named for the latest tick the call stands for (the sum of Expirations())",
             false, true},
            {"servicetimer", runServiceTimer,
             "an mmtimer::Timer kept on the service thread and a post (the path before the "
             "thread's own wake), measured as timer",
             false, false, true},
            {"timer", runTimer,
             "an mmtimer::Timer's timeout() on the GUI thread, at any period to the ns, the "
             "default: the GUI thread's own wake and a short spin; its ticks are the sum of "
             "expirations(), its lateness is taken from dueTime(); beside them, the timer's own "
             "statistics() and the time its spin held the event loop",
             false, false, true},
            {"nostats", runNoStats,
             "timer with its statistics off (setStatisticsEnabled(false)), and what recording "
             "one call in them costs",
             false, false, true},
            {"lead", runLead,
             "mmtimer with Lead (--lead): each tick handed over at most that early, as early as "
             "the observed hand-over needs, and waited out in a spin on the GUI thread",
             false, true},
            {"post", runPost,
             "the sleeping thread posting one QEvent per tick to an object on the GUI thread"},
            {"timerfd", runTimerfd,
             "a periodic timerfd on an absolute schedule, read on the GUI thread through a "
             "QSocketNotifier"},
            {"qtimer", runQTimer,
             "a QTimer with Qt::PreciseTimer on the GUI thread; it says no due time, so its "
             "lateness is taken on a grid from a stamp before its start, an upper bound",
             false, true, false, true}};
#ifdef MMTIMER_BENCH_QML
        list.push_back({"qmltimer", runQmlTimer,
                        "QML's Timer, its onTriggered handler in JavaScript, in a QQmlEngine on "
                        "the GUI thread; lateness on a grid from a stamp before its start, an "
                        "upper bound",
                        false, true, false, true});
        list.push_back({"qmlmmtimer", runQmlMMTimer,
                        "the same with MMTimer, this project's QML type, in place of Timer; "
                        "lateness from the due time of the mmtimer::Timer it stands on",
                        false, true});
#endif
#ifdef MMTIMER_BENCH_WINDOW
        list.push_back({"window", runWindow,
                        "the real TForm1, its slider at the period, drawing its picture on "
                        "every tick",
                        false, true});
#endif
        list.push_back({"instances", runInstances,
                        "N TMMTimers at once (--instances), each counting its own ticks; at "
                        "periods of 10 ms and more",
                        true, true});
        list.push_back({"coarse", runCoarse,
                        "100 mmtimer::Timers with Qt::CoarseTimer at periods from 20 ms to 2 s, "
                        "lateness from dueTime(), its worst as a share of the interval; the GUI "
                        "thread's wakes and the CPU per second",
                        false, false, false, false, true});
        list.push_back({"qtcoarse", runQtCoarse,
                        "100 QTimers alike, which say no due time: their wakes and CPU per "
                        "second",
                        false, false, false, false, true});
        return list;
    }();
    return methods;
}

bool isOurs(const std::string &method)
{
    for (const char *ours : {"service", "servicepost", "mmtimer", "servicetimer", "timer",
                             "nostats", "lead", "qmlmmtimer", "window", "instances", "coarse"})
        if (method == ours)
            return true;
    return false;
}

} // namespace bench
