// The timer service's thread: the one schedule, run on the system's clocks with absolute sleeps.
#include <platform/Scheduler_p.h>
#include <platform/os/ServiceThread_p.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace platform {
namespace {

using Clock = Scheduler::Clock;

// The early wake: its ceiling, and the steps of its estimate. The down step is twice the up
// step, so the estimate settles where a third of the wakes are earlier than it: those spin for
// the difference, the rest fire late by what the estimate did not cover. A higher quantile
// fires more ticks on time for a spin on more of them: on a 2-CPU virtual machine the third
// took the service's median lateness at 1 ms from ~50 us to ~10, for ~2 us of spin per tick
// (3 to 5 at 10 ms) beside the ~35 us a wake costs there; three quarters spun 8 to 20 us.
constexpr std::chrono::microseconds kWakeAheadCap{200};
constexpr std::chrono::nanoseconds kLatenessUp{500};
constexpr std::chrono::nanoseconds kLatenessDown{1000};

// The longest the thread sleeps while events run, so that it notices a resume within that
// much: its futex deadline is on the steady clock, which stood still through the suspend.
constexpr std::chrono::seconds kResumeCheck{1};

// MMTIMER_EARLY_WAKE=off starts the service with the early wake off, for a program that cannot
// call timeSetServiceEarlyWake before its first timer starts (a QML program run by the qml
// tool, say).
bool earlyWakeOffByEnvironment()
{
    const char *value = std::getenv("MMTIMER_EARLY_WAKE");
    return value && (std::string_view(value) == "off" || std::string_view(value) == "0");
}

} // namespace

Scheduler &Scheduler::instance()
{
    // Deliberately leaked: the thread may still run callbacks while static objects are
    // destroyed at exit, so nothing it touches may go away. shutdown() stops it first.
    static Scheduler *scheduler = [] {
        auto *s = new Scheduler;
        std::atexit([] { Scheduler::instance().shutdown(); });
        return s;
    }();
    return *scheduler;
}

Scheduler::Scheduler()
    : m_earlyWake(!earlyWakeOffByEnvironment())
{
    m_schedule.setAsleep(os::timeAsleep()); // the sleeps before the service started
}

MMRESULT Scheduler::beginPeriod(UINT period)
{
    std::lock_guard lock(m_mutex);
    ++m_periods[period];
    if (m_raised++ == 0)
        wakeLocked(); // the thread picks up the finer slack
    return TIMERR_NOERROR;
}

MMRESULT Scheduler::endPeriod(UINT period)
{
    std::lock_guard lock(m_mutex);
    auto it = m_periods.find(period);
    if (it == m_periods.end())
        return TIMERR_NOCANDO;
    if (--it->second == 0)
        m_periods.erase(it);
    if (--m_raised == 0)
        wakeLocked();
    return TIMERR_NOERROR;
}

UINT Scheduler::create(const EventRequest &request)
{
    std::lock_guard lock(m_mutex);
    // Before an identifier is taken, so a thread that cannot start leaves nothing behind.
    if (m_stopping || !startThreadLocked())
        return 0;
    const UINT id = m_schedule.add(request, Clock::now());
    wakeLocked();
    return id;
}

MMRESULT Scheduler::kill(UINT id)
{
    std::unique_lock lock(m_mutex);
    if (!m_schedule.remove(id))
        return MMSYSERR_INVALPARAM;
    wakeLocked();
    if (std::this_thread::get_id() != m_threadId)
        m_idle.wait(lock, [&] { return m_running != id; });
    return TIMERR_NOERROR;
}

MMRESULT Scheduler::adjustLead(UINT id, Clock::duration lead)
{
    std::lock_guard lock(m_mutex);
    return m_schedule.adjustLead(id, lead) ? TIMERR_NOERROR : MMSYSERR_INVALPARAM;
}

MMRESULT Scheduler::reanchor(UINT id, Clock::time_point firstDue)
{
    std::unique_lock lock(m_mutex);
    if (!m_schedule.reanchor(id, firstDue))
        return MMSYSERR_INVALPARAM;
    wakeLocked(); // the next tick may now come sooner
    // As a kill does: once it returns, no callback of the old phase is running.
    if (std::this_thread::get_id() != m_threadId)
        m_idle.wait(lock, [&] { return m_running != id; });
    return TIMERR_NOERROR;
}

bool Scheduler::setEarlyWake(bool on)
{
    std::lock_guard lock(m_mutex);
    const bool was = m_earlyWake;
    m_earlyWake = on;
    wakeLocked();
    return was;
}

bool Scheduler::setPriority(int priority)
{
    if (priority < 0 || priority > os::maxPriority())
        return false;
    std::unique_lock lock(m_mutex);
    if (m_stopping || !startThreadLocked())
        return false;
    if (std::this_thread::get_id() == m_threadId)
        return os::applyPriority(priority);
    // Only the thread can be sure of its own policy: ask it, and wait for its answer.
    const std::uint64_t ticket = ++m_priorityAsked;
    m_priorityWanted = priority;
    wakeLocked();
    m_priorityDone.wait(lock, [&] { return m_priorityApplied >= ticket || m_stopping; });
    return m_priorityApplied >= ticket && m_priorityGranted;
}

Clock::duration Scheduler::asleep()
{
    std::lock_guard lock(m_mutex);
    return m_schedule.asleep();
}

void Scheduler::setAsleepSourceForTest(std::function<Clock::duration()> source)
{
    std::lock_guard lock(m_mutex);
    m_asleepSource = std::move(source);
    wakeLocked();
}

Clock::duration Scheduler::readAsleepLocked() const
{
    return m_asleepSource ? m_asleepSource() : Clock::duration(os::timeAsleep());
}

// The boot-time clock ran ahead of the steady one: the machine slept. Boot-time schedules move
// their fire times earlier by the sleep, and every event hears of it, in creation order, before
// any tick it is owed.
bool Scheduler::noticeResumeLocked(std::unique_lock<std::mutex> &lock)
{
    const Clock::duration asleep = readAsleepLocked();
    if (asleep - m_schedule.asleep() < kSuspendThreshold)
        return false;
    const auto slept = std::chrono::duration_cast<std::chrono::nanoseconds>(
        m_schedule.setAsleep(asleep));
    for (const UINT id : m_schedule.inCreationOrder()) {
        LPTIMECALLBACK callback = nullptr;
        DWORD_PTR user = 0;
        if (!m_schedule.callback(id, callback, user))
            continue; // killed by an earlier callback
        m_running = id;
        lock.unlock();
        callback(id, TIME_RESUMED, user, static_cast<DWORD_PTR>(slept.count()), 0);
        lock.lock();
        m_running = 0;
        m_idle.notify_all();
    }
    return true;
}

TimerServiceStats Scheduler::stats()
{
    std::lock_guard lock(m_mutex);
    return {m_schedule.size(),
            m_raised,
            m_slackNs,
            m_callbacks,
            m_earlyWake ? std::chrono::nanoseconds(m_lateness).count() : 0,
            std::chrono::nanoseconds(m_spun).count(),
            os::sleepMethod()};
}

// False, with nothing changed, when the system has no thread to give; the next call tries
// again.
bool Scheduler::startThreadLocked()
{
    if (m_thread.joinable())
        return true;
    // Named so that it can be told apart in ps, top and debuggers, and counted: a process has
    // one timer service, however it links the library.
    m_thread = os::startThread(kServiceThreadName, [this] { run(); });
    if (!m_thread.joinable())
        return false;
    m_threadId = m_thread.get_id();
    return true;
}

void Scheduler::shutdown()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_priorityDone.notify_all();
        wakeLocked();
    }
    if (!m_thread.joinable())
        return;
    if (std::this_thread::get_id() == m_threadId)
        m_thread.detach(); // exit() called from a callback: the process is ending anyway
    else
        m_thread.join();
}

void Scheduler::run()
{
    std::unique_lock lock(m_mutex);
    while (takeRequestsLocked()) {
        if (noticeResumeLocked(lock))
            continue;
        const std::optional<Schedule::NextFire> next = m_schedule.nextFire();
        const auto now = Clock::now();
        if (!next || next->at > now)
            waitLocked(lock, next, now);
        else
            fireLocked(lock, now);
    }
}

// What other threads asked for since the last pass: the slack, a priority, the shutdown.
// False when the thread is to stop.
bool Scheduler::takeRequestsLocked()
{
    if (m_stopping)
        return false;
    applySlackLocked();
    if (m_priorityApplied < m_priorityAsked) {
        m_priorityGranted = os::applyPriority(m_priorityWanted);
        m_priorityApplied = m_priorityAsked;
        m_priorityDone.notify_all();
    }
    return true;
}

// Waits for the next tick's time, or for anything else to do: asleep, or awake for the last
// stretch before the time. Any create, kill or change of resolution wakes the thread to look
// again, so the caller looks again whatever ended the wait.
void Scheduler::waitLocked(std::unique_lock<std::mutex> &lock,
                           const std::optional<Schedule::NextFire> &next, Clock::time_point now)
{
    if (!next) {
        sleepLocked(lock, std::nullopt);
        return;
    }
    const auto wakeAt = next->at - wakeAheadLocked(next->period);
    if (wakeAt > now + kResumeCheck) {
        sleepLocked(lock, now + kResumeCheck); // not a tick's wake: its lateness says nothing
    } else if (wakeAt > now) {
        if (sleepLocked(lock, wakeAt))
            noteLatenessLocked(Clock::now() - wakeAt);
    } else {
        spinLocked(lock, next->at);
    }
}

// Fires the tick that is due: the schedule takes it (its catch-up rule may pass ticks over) and
// schedules the event's next one, then the callback is called outside the lock.
void Scheduler::fireLocked(std::unique_lock<std::mutex> &lock, Clock::time_point now)
{
    const std::optional<TickInfo> tick = m_schedule.takeDue(now);
    LPTIMECALLBACK callback = nullptr;
    DWORD_PTR user = 0;
    if (!tick || !m_schedule.callback(tick->id, callback, user))
        return;
    m_running = tick->id;
    ++m_callbacks;
    lock.unlock();
    callback(tick->id, 0, user, reinterpret_cast<DWORD_PTR>(&*tick),
             static_cast<DWORD_PTR>(tick->lead.count()));
    lock.lock();
    m_running = 0;
    m_idle.notify_all();
}

// Only the thread itself can change its slack.
void Scheduler::applySlackLocked()
{
    const bool fine = m_raised > 0;
    if (m_slackApplied && fine == m_slackFine)
        return;
    m_slackApplied = true;
    m_slackFine = fine;
    m_slackNs = os::applyTimerSlack(fine);
}

// Any create, kill or change of resolution wakes the thread to look again.
void Scheduler::wakeLocked()
{
    m_wakeSeq.store(m_wakeSeq.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    if (m_sleeping)
        os::wake(m_wakeSeq);
}

// Sleeps until woken or until the absolute steady-clock time (none: until woken). A wake
// between the unlock and the sleep is not lost: the word has changed, so the call returns
// at once.
// True when it slept until the deadline, rather than being woken or not sleeping at all.
bool Scheduler::sleepLocked(std::unique_lock<std::mutex> &lock,
                            std::optional<Clock::time_point> until)
{
    const std::uint32_t seq = m_wakeSeq.load(std::memory_order_relaxed);
    m_sleeping = true;
    lock.unlock();
    const bool timedOut = os::sleepUntil(m_wakeSeq, seq, until);
    lock.lock();
    m_sleeping = false;
    return timedOut;
}

// Waits out the last stretch before until awake, outside the lock: a wake from sleep comes
// tens of microseconds late, a spin does not. Ends early when anyone wakes the thread.
void Scheduler::spinLocked(std::unique_lock<std::mutex> &lock, Clock::time_point until)
{
    const std::uint32_t seq = m_wakeSeq.load(std::memory_order_relaxed);
    lock.unlock();
    const auto from = Clock::now();
    auto now = from;
    while (now < until && m_wakeSeq.load(std::memory_order_acquire) == seq) {
        os::spinPause();
        now = Clock::now();
    }
    lock.lock();
    m_spun += now - from;
}

// How far ahead of a fire time the thread wakes: a quantile of how late its timed sleeps
// end, tracked one step per wake (up when a wake was later than the estimate, down
// otherwise), within kWakeAheadCap and a quarter of the period, so that the spin stays a
// small part of the thread's time.
Clock::duration Scheduler::wakeAheadLocked(Clock::duration period) const
{
    if (!m_earlyWake)
        return Clock::duration::zero();
    return std::min({m_lateness, Clock::duration(kWakeAheadCap), period / 4});
}

void Scheduler::noteLatenessLocked(Clock::duration late)
{
    if (late > m_lateness)
        m_lateness = std::min<Clock::duration>(m_lateness + kLatenessUp, kWakeAheadCap);
    else
        m_lateness = std::max<Clock::duration>(m_lateness - kLatenessDown, Clock::duration::zero());
}

} // namespace platform
