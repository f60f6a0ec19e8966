// The timer service's thread: it runs the one schedule (Schedule_p.h) on the system's clocks,
// adding the lock, the waits, the early wake and its spin, the slack, the priority and the
// notice of a resume. Internal.
//
// Plain standard C++: what it needs of the operating system (sleeping, waking, the thread and
// its slack and priority) it asks of platform/os/ServiceThread_p.h. The contract it keeps is
// the service's, in include/mmtimer/TimerService.h; platform/TimerService.cpp checks the
// arguments of the public calls and hands them on here.
#pragma once

#include <platform/Schedule_p.h>
#include <platform/TimerService_p.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace platform {

// Every member is thread-safe unless its comment says otherwise.
class Scheduler {
public:
    using Clock = std::chrono::steady_clock;

    // The process's one scheduler, made on first use and never destroyed; its thread is stopped
    // at exit and started by the first create or setPriority.
    static Scheduler &instance();

    // Counts one raise of period; the first raise gives the thread the finest slack.
    MMRESULT beginPeriod(UINT period);
    // Ends one raise of period. TIMERR_NOCANDO when period is not raised.
    MMRESULT endPeriod(UINT period);
    // Starts the event of a request already checked. The first tick is due at its firstDue, or,
    // with that unset, one period from now, on the steady clock as it reads at the call; the
    // schedule then counts on the request's clock. 0 when the service is stopping or its thread
    // cannot be started: then nothing is registered and no identifier is used up.
    UINT create(const EventRequest &request);
    // Cancels an event. From any thread but the service thread it returns once the event's
    // callback is not running; none runs after. MMSYSERR_INVALPARAM for an unknown identifier.
    MMRESULT kill(UINT id);
    // Changes an event's lead from the next tick it schedules on, clamped to the lead it was
    // made with. MMSYSERR_INVALPARAM for an unknown identifier.
    MMRESULT adjustLead(UINT id, Clock::duration lead);
    // Puts an event on a new phase from its next tick (Schedule::reanchor). From any thread but
    // the service thread it returns once no callback of the old phase is running.
    // MMSYSERR_INVALPARAM for an unknown identifier.
    MMRESULT reanchor(UINT id, Clock::time_point firstDue);
    // Turns the early wake on or off; returns the setting it replaced.
    bool setEarlyWake(bool on);
    // Runs the service thread under real-time priority (0: the ordinary policy), starting it if
    // need be, and waits for the thread's answer. False when priority is out of range, the
    // system refuses, the service is stopping or its thread cannot be started.
    bool setPriority(int priority);
    TimerServiceStats stats();
    // How far the boot-time clock is ahead of the steady one as the schedules last took it: the
    // sleeps the service has noticed since it started, and before.
    Clock::duration asleep();
    // Test hook: the reading of os::timeAsleep() comes from source instead (empty: the system
    // again), and the thread looks at it at once. What a suspend would show, on a machine that
    // does not sleep.
    void setAsleepSourceForTest(std::function<Clock::duration()> source);

    Scheduler(const Scheduler &) = delete;
    Scheduler &operator=(const Scheduler &) = delete;

private:
    Scheduler();

    bool startThreadLocked();
    Clock::duration readAsleepLocked() const;
    bool noticeResumeLocked(std::unique_lock<std::mutex> &lock);
    void shutdown();

    // The thread's loop and its phases, in the order they run.
    void run();
    bool takeRequestsLocked();
    void waitLocked(std::unique_lock<std::mutex> &lock,
                    const std::optional<Schedule::NextFire> &next, Clock::time_point now);
    void fireLocked(std::unique_lock<std::mutex> &lock, Clock::time_point now);

    void applySlackLocked();
    void wakeLocked();
    bool sleepLocked(std::unique_lock<std::mutex> &lock, std::optional<Clock::time_point> until);
    void spinLocked(std::unique_lock<std::mutex> &lock, Clock::time_point until);
    Clock::duration wakeAheadLocked(Clock::duration period) const;
    void noteLatenessLocked(Clock::duration late);

    std::mutex m_mutex;
    // The service thread sleeps on this word through the system's own wait on an address (the
    // futex call on Linux): a condition variable's timed wait costs a second system call on
    // every timeout, that is on every tick. Changed only under m_mutex.
    std::atomic<std::uint32_t> m_wakeSeq{0};
    bool m_sleeping = false;                // the thread is (about to be) asleep on m_wakeSeq
    std::condition_variable m_idle;         // killers wait here for a running callback to return
    std::condition_variable m_priorityDone; // timeSetServicePriority waits here for the thread
    std::uint64_t m_priorityAsked = 0;      // requests made, and answered by the thread
    std::uint64_t m_priorityApplied = 0;
    int m_priorityWanted = 0;
    bool m_priorityGranted = true;
    Schedule m_schedule; // its events, their ticks and the sleeps noticed, under m_mutex
    std::map<UINT, int> m_periods;
    int m_raised = 0;
    UINT m_running = 0;
    bool m_stopping = false;
    bool m_earlyWake = true;
    Clock::duration m_lateness{0}; // the estimate wakeAheadLocked() works from
    Clock::duration m_spun{0};     // spent in the early wake's spin, in all
    bool m_slackFine = false;
    bool m_slackApplied = false;
    unsigned long m_slackNs = 0;
    std::uint64_t m_callbacks = 0;
    std::function<Clock::duration()> m_asleepSource; // the test hook's, or empty
    std::thread m_thread;
    std::thread::id m_threadId;
};

} // namespace platform
