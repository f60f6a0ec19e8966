// VirtualTime and the timer service it installs: the service's calls kept on two virtual clocks,
// and ticks fired only when the test advances them.
#include <mmtimer/VirtualTime.h>

#include <platform/Messaging_p.h>
#include <platform/Schedule_p.h>
#include <platform/TimerService_p.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

using namespace platform;
using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

namespace mmtimer::testing::detail {

namespace {

// How long advance() waits, in real time, for the ticks it handed over to reach their handlers;
// only a handler that never returns to the event loop reaches it.
constexpr int kDeliveryBoundMs = 60000;

} // namespace

// Every call is thread-safe; ticks fire only on the thread of the VirtualTime, from advance()
// and sleep(), outside the lock. The events and their ticks are the one schedule's, which the
// service's thread runs too; this adds the two virtual clocks and the delivery.
class VirtualTimerService final : public TimerService {
public:
    explicit VirtualTimerService(QThread *thread)
        : m_thread(thread)
        , m_start(Clock::now())
        , m_now(m_start)
    {
    }

    // One callback to make: a tick (uMsg 0, its record) or a resume (dw1 the sleep's length).
    struct Call {
        UINT id;
        UINT msg;
        std::int64_t dw1;
        TickInfo tick;
    };

    MMRESULT timeGetDevCaps(TIMECAPS *ptc, UINT cbtc) override
    {
        return platform::timeGetDevCaps(ptc, cbtc);
    }
    MMRESULT timeBeginPeriod(UINT uPeriod) override
    {
        if (uPeriod < kServicePeriodMin || uPeriod > kServicePeriodMax)
            return TIMERR_NOCANDO;
        std::lock_guard lock(m_mutex);
        ++m_periods[uPeriod];
        return TIMERR_NOERROR;
    }
    MMRESULT timeEndPeriod(UINT uPeriod) override
    {
        std::lock_guard lock(m_mutex);
        auto it = m_periods.find(uPeriod);
        if (it == m_periods.end())
            return TIMERR_NOCANDO;
        if (--it->second == 0)
            m_periods.erase(it);
        return TIMERR_NOERROR;
    }
    // What the real service accepts. The lead is accepted and not used: on virtual time every
    // tick is handed over at its due time, so no handler spins.
    UINT timeCreateEvent(const EventRequest &request) override
    {
        return acceptableRequest(request) ? create(request) : 0;
    }
    MMRESULT timeKillEvent(UINT uTimerID) override
    {
        std::unique_lock lock(m_mutex);
        if (!m_schedule.remove(uTimerID))
            return MMSYSERR_INVALPARAM;
        // As the real service promises: once the kill returns, its callback is not running.
        if (QThread::currentThread() != m_thread)
            m_idle.wait(lock, [&] { return m_running != uTimerID; });
        return TIMERR_NOERROR;
    }
    MMRESULT timeAdjustLead(UINT uTimerID, nanoseconds) override
    {
        std::lock_guard lock(m_mutex);
        return m_schedule.contains(uTimerID) ? TIMERR_NOERROR : MMSYSERR_INVALPARAM;
    }
    MMRESULT timeReanchorEvent(UINT uTimerID, Clock::time_point firstDue) override
    {
        std::lock_guard lock(m_mutex);
        return m_schedule.reanchor(uTimerID, firstDue) ? TIMERR_NOERROR : MMSYSERR_INVALPARAM;
    }
    Clock::time_point now() const override
    {
        std::lock_guard lock(m_mutex);
        return m_now;
    }
    nanoseconds timeAsleep() const override
    {
        std::lock_guard lock(m_mutex);
        return m_schedule.asleep();
    }

    Clock::time_point start() const { return m_start; }
    int activeEvents() const
    {
        std::lock_guard lock(m_mutex);
        return m_schedule.size();
    }

    // The steady time of the earliest tick due, or none.
    std::optional<Clock::time_point> nextDue() const
    {
        std::lock_guard lock(m_mutex);
        const std::optional<Schedule::NextFire> next = m_schedule.nextFire();
        return next ? std::optional<Clock::time_point>(next->at) : std::nullopt;
    }

    // runFor(), delivering each instant's ticks before the next. What the thread's event loop
    // holds already (a trigger on start, a call queued by the test) runs first, at the time it
    // was posted, as a loop that was free would have run it.
    void advance(nanoseconds by)
    {
        deliver();
        runFor(by, true);
    }

    // The thread is busy for by: the clocks move on and the ticks due meanwhile are handed over
    // at their due times, as the service thread would, but stay posted until the thread is back
    // in its event loop.
    void busy(nanoseconds by) { runFor(by, false); }

    // The boot-time clock alone moves on: every event hears of the sleep, then the boot-time
    // ones fire what they are owed.
    void sleep(nanoseconds by)
    {
        if (by <= nanoseconds::zero())
            return;
        deliver(); // what was posted before the sleep ran before it
        std::vector<Call> calls;
        {
            std::lock_guard lock(m_mutex);
            m_schedule.setAsleep(m_schedule.asleep() + by);
            for (const UINT id : m_schedule.inCreationOrder())
                calls.push_back({id, TIME_RESUMED, by.count(), {}});
            ticksDueLocked(calls);
        }
        fire(calls);
    }

private:
    // Fires, due time by due time, every tick up to now + by, delivering each instant's ticks
    // before the next when deliverEach; then the clocks read now + by.
    void runFor(nanoseconds by, bool deliverEach)
    {
        const Clock::time_point target = now() + std::max(by, nanoseconds::zero());
        for (;;) {
            const std::optional<Clock::time_point> due = nextDue();
            if (!due || *due > target)
                break;
            std::vector<Call> calls;
            {
                std::lock_guard lock(m_mutex);
                m_now = std::max(m_now, *due);
                ticksDueLocked(calls);
            }
            handOver(calls);
            if (deliverEach)
                deliver();
        }
        std::lock_guard lock(m_mutex);
        m_now = std::max(m_now, target);
    }

    UINT create(const EventRequest &request)
    {
        if (QThread::currentThread() != m_thread) {
            qWarning("mmtimer::testing::VirtualTime: a timer of another thread than the "
                     "VirtualTime's cannot run on virtual time; it is not started");
            return 0;
        }
        // Leads are accepted and not used: every tick is handed over at its due time.
        EventRequest onTime = request;
        onTime.lead = nanoseconds::zero();
        std::lock_guard lock(m_mutex);
        return m_schedule.add(onTime, m_now);
    }

    // The ticks due now, in the schedule's order.
    void ticksDueLocked(std::vector<Call> &calls)
    {
        std::vector<TickInfo> ticks;
        m_schedule.takeAllDue(m_now, ticks);
        for (const TickInfo &tick : ticks)
            calls.push_back({tick.id, 0, 0, tick});
    }

    // The callbacks, then the calling thread's events until the ticks have reached their
    // handlers.
    void fire(const std::vector<Call> &calls)
    {
        handOver(calls);
        deliver();
    }

    // The callbacks, outside the lock, each only if its event still lives.
    void handOver(const std::vector<Call> &calls)
    {
        for (const Call &call : calls) {
            LPTIMECALLBACK callback = nullptr;
            DWORD_PTR user = 0;
            {
                std::lock_guard lock(m_mutex);
                if (!m_schedule.callback(call.id, callback, user))
                    continue;
                m_running = call.id;
            }
            const DWORD_PTR dw1 = call.msg == 0 ? reinterpret_cast<DWORD_PTR>(&call.tick)
                                                : static_cast<DWORD_PTR>(call.dw1);
            callback(call.id, call.msg, user, dw1, 0);
            std::lock_guard lock(m_mutex);
            m_running = 0;
            m_idle.notify_all();
        }
    }

    static void deliver()
    {
        const QDeadlineTimer bound(kDeliveryBoundMs);
        do {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        } while (PostedMessageCount() > 0 && !bound.hasExpired());
        if (PostedMessageCount() > 0)
            qWarning("mmtimer::testing::VirtualTime: %d ticks still undelivered after %d ms",
                     PostedMessageCount(), kDeliveryBoundMs);
    }

    QThread *const m_thread;
    const Clock::time_point m_start;
    mutable std::mutex m_mutex;
    std::condition_variable m_idle; // killers from other threads wait for a running callback
    Clock::time_point m_now;
    Schedule m_schedule;
    std::map<UINT, int> m_periods;
    UINT m_running = 0;
};

} // namespace mmtimer::testing::detail

namespace mmtimer::testing {

struct VirtualTime::Installed {
    explicit Installed(TimerService &service)
        : scope(service)
    {
    }
    ScopedTimerService scope;
    bool advancing = false;
};

VirtualTime::VirtualTime(QObject *parent)
    : QObject(parent)
    , m_service(std::make_unique<detail::VirtualTimerService>(QThread::currentThread()))
    , m_installed(std::make_unique<Installed>(*m_service))
{
}

VirtualTime::~VirtualTime()
{
    m_installed.reset();
    if (const int left = m_service->activeEvents()) {
        qWarning("mmtimer::testing::VirtualTime: destroyed with %d timers still running on it; "
                 "they will not tick again",
                 left);
        // Their stops still reach it, so it stays, for as long as the process: never destroyed,
        // as a timer destroyed at exit may still stop its event there.
        static auto *const abandoned =
            new std::vector<std::unique_ptr<detail::VirtualTimerService>>;
        abandoned->push_back(std::move(m_service));
    }
}

bool VirtualTime::mayAdvance(const char *method, bool fromHandlers) const
{
    if (QThread::currentThread() != thread()) {
        qWarning("mmtimer::testing::VirtualTime::%s: call it on the thread that made it", method);
        return false;
    }
    if (!QCoreApplication::instance()) {
        qWarning("mmtimer::testing::VirtualTime::%s: needs a QCoreApplication to deliver ticks",
                 method);
        return false;
    }
    if (m_installed->advancing && !fromHandlers) {
        qWarning("mmtimer::testing::VirtualTime::%s: not from a handler of a tick it delivers",
                 method);
        return false;
    }
    return true;
}

// Ticks are delivered inside move, which must not be entered again from their handlers.
void VirtualTime::moveClocks(const char *method, const std::function<void()> &move)
{
    if (!mayAdvance(method))
        return;
    m_installed->advancing = true;
    move();
    m_installed->advancing = false;
    emit advanced();
}

void VirtualTime::advance(nanoseconds by)
{
    moveClocks("advance", [&] { m_service->advance(by); });
}

void VirtualTime::advance(qint64 ms)
{
    advance(std::chrono::milliseconds(ms));
}

bool VirtualTime::advanceToNext()
{
    if (!mayAdvance("advanceToNext"))
        return false;
    const std::optional<Clock::time_point> due = m_service->nextDue();
    if (!due)
        return false;
    advance(*due - m_service->now());
    return true;
}

void VirtualTime::busy(nanoseconds by)
{
    // From a handler too: that is where work takes its time. Nothing is delivered here, so
    // nothing nests.
    if (!mayAdvance("busy", true))
        return;
    m_service->busy(by);
    emit advanced();
}

void VirtualTime::busy(qint64 ms)
{
    busy(std::chrono::milliseconds(ms));
}

void VirtualTime::sleep(nanoseconds by)
{
    moveClocks("sleep", [&] { m_service->sleep(by); });
}

void VirtualTime::sleep(qint64 ms)
{
    sleep(std::chrono::milliseconds(ms));
}

Clock::time_point VirtualTime::now() const
{
    return m_service->now();
}

nanoseconds VirtualTime::elapsed() const
{
    return m_service->now() - m_service->start();
}

nanoseconds VirtualTime::slept() const
{
    return m_service->timeAsleep();
}

int VirtualTime::activeTimers() const
{
    return m_service->activeEvents();
}

qint64 VirtualTime::elapsedMs() const
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed()).count();
}

qint64 VirtualTime::sleptMs() const
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(slept()).count();
}

} // namespace mmtimer::testing
