// VirtualTime and the timer service it installs: the service's calls kept on two virtual clocks,
// and ticks fired only when the test advances them.
#include <mmtimer/VirtualTime.h>

#include <platform/Messaging_p.h>
#include <platform/Schedule_p.h>
#include <platform/TimerService_p.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QPointer>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <limits>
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

    // Its VirtualTime is gone, destroyed by a handler this service's delivery called: nothing
    // moves any more, and the advance under way ends after the handler's return.
    void detach() { m_detached = true; }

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
            if (m_detached)
                return;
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

    // The calling thread's events until what it holds for its windows is delivered. A count
    // that delivery leaves as it was is another thread's: a window moved there while its posts
    // still count here, until that thread takes them. That thread is never waited for.
    static void deliver()
    {
        const QDeadlineTimer bound(kDeliveryBoundMs);
        int left = PostedMessageCount();
        int idleRounds = 0; // rounds in a row that delivered nothing
        for (;;) {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            const int before = std::exchange(left, PostedMessageCount());
            idleRounds = left >= before ? idleRounds + 1 : 0;
            if (left == 0 || idleRounds >= 2)
                return;
            if (bound.hasExpired())
                break;
        }
        qWarning("mmtimer::testing::VirtualTime: %d ticks still undelivered after %d ms", left,
                 kDeliveryBoundMs);
    }

    QThread *const m_thread;
    const Clock::time_point m_start;
    mutable std::mutex m_mutex;
    std::condition_variable m_idle; // killers from other threads wait for a running callback
    Clock::time_point m_now;
    Schedule m_schedule;
    std::map<UINT, int> m_periods;
    UINT m_running = 0;
    bool m_detached = false; // the VirtualTime's thread only
};

} // namespace mmtimer::testing::detail

namespace mmtimer::testing {

namespace {

// The VirtualTime installed now: one at a time, so that none outlives the service it replaced.
std::atomic<VirtualTime *> g_installed{nullptr};

// The furthest either clock may read: centuries beyond a real steady clock, and far enough
// within range that a due time one interval on from it still fits.
constexpr Clock::time_point kClockCeiling(
    Clock::duration(std::numeric_limits<Clock::rep>::max() / 2));

nanoseconds fromMilliseconds(qint64 ms)
{
    constexpr qint64 most = std::numeric_limits<nanoseconds::rep>::max() / 1'000'000;
    if (ms > most)
        return nanoseconds::max();
    if (ms < -most)
        return nanoseconds::min();
    return std::chrono::milliseconds(ms);
}

} // namespace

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
    , m_service(std::make_shared<detail::VirtualTimerService>(QThread::currentThread()))
{
    VirtualTime *none = nullptr;
    if (!g_installed.compare_exchange_strong(none, this)) {
        qWarning("mmtimer::testing::VirtualTime: another VirtualTime lives; this one is not "
                 "installed, and its timers and clocks never move");
        return;
    }
    m_installed = std::make_unique<Installed>(*m_service);
}

VirtualTime::~VirtualTime()
{
    if (!m_installed)
        return; // refused: it installed nothing
    // Destroyed by a handler of a tick it is delivering: the advance under way stops there.
    if (m_installed->advancing)
        m_service->detach();
    m_installed.reset();
    g_installed.store(nullptr);
    if (const int left = m_service->activeEvents()) {
        qWarning("mmtimer::testing::VirtualTime: destroyed with %d timers still running on it; "
                 "they will not tick again",
                 left);
        // Their stops still reach it, so it stays, for as long as the process: never destroyed,
        // as a timer destroyed at exit may still stop its event there.
        static auto *const abandoned =
            new std::vector<std::shared_ptr<detail::VirtualTimerService>>;
        abandoned->push_back(std::move(m_service));
    }
}

bool VirtualTime::mayAdvance(const char *method, bool fromHandlers) const
{
    if (!m_installed) {
        qWarning("mmtimer::testing::VirtualTime::%s: this VirtualTime was refused, as another "
                 "lived when it was made",
                 method);
        return false;
    }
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

// Ticks are delivered inside move, which must not be entered again from their handlers. A
// handler may destroy this object: the service lives on until move has returned, and nothing
// of this object is touched after it then.
void VirtualTime::moveClocks(const char *method,
                             const std::function<void(detail::VirtualTimerService &)> &move)
{
    if (!mayAdvance(method))
        return;
    const QPointer<VirtualTime> self(this);
    const std::shared_ptr<detail::VirtualTimerService> service = m_service;
    m_installed->advancing = true;
    move(*service);
    if (!self)
        return;
    m_installed->advancing = false;
    emit advanced();
}

// by, or as much of it as keeps the clocks within range, with a warning.
nanoseconds VirtualTime::withinRange(const char *method, nanoseconds by) const
{
    const Clock::time_point latest = m_service->now() + m_service->timeAsleep();
    const nanoseconds room =
        latest >= kClockCeiling ? nanoseconds::zero() : nanoseconds(kClockCeiling - latest);
    if (by <= room)
        return by;
    qWarning("mmtimer::testing::VirtualTime::%s: %lld ns would take the clocks beyond their "
             "range; they move %lld ns, to its end",
             method, static_cast<long long>(by.count()), static_cast<long long>(room.count()));
    return room;
}

void VirtualTime::advance(nanoseconds by)
{
    moveClocks("advance", [&](detail::VirtualTimerService &service) {
        service.advance(withinRange("advance", by));
    });
}

void VirtualTime::advance(qint64 ms)
{
    advance(fromMilliseconds(ms));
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
    m_service->busy(withinRange("busy", by));
    emit advanced();
}

void VirtualTime::busy(qint64 ms)
{
    busy(fromMilliseconds(ms));
}

void VirtualTime::sleep(nanoseconds by)
{
    moveClocks("sleep", [&](detail::VirtualTimerService &service) {
        service.sleep(withinRange("sleep", by));
    });
}

void VirtualTime::sleep(qint64 ms)
{
    sleep(fromMilliseconds(ms));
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
