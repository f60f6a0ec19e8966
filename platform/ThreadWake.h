// A thread's own wake: periodic events whose ticks the thread that made them waits for itself,
// in its Qt event loop, with no second thread on the way. The platform layer's interface to the
// core above it; not installed.
//
// Each thread that makes such an event gets one wake of its own on first use (one OS timer
// and the notifier its event loop watches it with, platform/os/ThreadWake_p.h), shared by all
// its events and destroyed when the thread ends. The wake is armed for the earliest fire time of
// the thread's schedule: a precise tick wakes the thread a little before its due time, by what
// its recent wakes needed, and the thread spins the rest, so the callback runs on the due time,
// never before; a coarse tick fires without a spin anywhere in its window (Accuracy), and one
// wake serves every tick whose window it falls in. Ticks the thread could not take on time
// follow the event's catch-up rule: owed ticks come as one record that counts them, and after
// a stall longer than kStallBound the record of the latest stands for them all.
//
// Callbacks run on the event's thread, from its event loop, outside every lock, one record at a
// time; a callback may make and kill events, its own included, and run an event loop of its
// own, inside which later ticks are delivered again (the caller limits the nesting). A resume
// of the machine comes to every event of a thread, in creation order, as a record of its own
// before any tick owed over the sleep.
#pragma once

#include <mmtimer/TimerService.h>

#include <chrono>
#include <cstdint>
#include <functional>

namespace platform {

// One delivery of an event: a tick record, or the news of a resume.
struct ThreadTick {
    UINT id = 0;
    UINT msg = 0; // 0 for ticks, TIME_RESUMED for a resume
    // Ticks: the due time of the latest tick the record stands for, on steady_clock (ns from its
    // epoch), and how many ticks it stands for (1 or more; 1 after a stall, for the latest).
    std::int64_t dueNs = 0;
    std::uint64_t ticks = 0;
    // A resume: how long the machine slept, in ns.
    std::int64_t sleptNs = 0;
};

using ThreadTickCallback = void (*)(DWORD_PTR user, const ThreadTick &tick);

struct ThreadEventRequest {
    std::chrono::nanoseconds period{0};
    // The first tick's due time, read on steady_clock as it is at the call; the ticks after it
    // follow clock.
    std::chrono::steady_clock::time_point firstDue;
    ServiceClock clock = ServiceClock::Steady;
    Accuracy accuracy = Accuracy::Precise;
    CatchUp catchUp = CatchUp::BurstUnlessStalled;
    ThreadTickCallback callback = nullptr;
    DWORD_PTR user = 0;
};

// Any thread: whether the calling thread can have events of its own, that is whether it has a
// Qt event dispatcher and the system gave it a wake timer.
bool threadWakeAvailable();

// The calling thread: makes an event on its own wake. Returns its identifier, or 0 when the
// thread cannot have one (threadWakeAvailable), the period is not positive or the callback is
// null. reuseId, when not 0, is the identifier of an event taken with threadTakeEvent, which the
// new one keeps. Identifiers come from a range of their own (2^30 and up), never the service's.
UINT threadCreateEvent(const ThreadEventRequest &request, UINT reuseId = 0);

// Any thread. Cancels an event, on a thread that still runs or one that has ended: no callback
// of it starts after this returns, and on another thread than the event's it also waits for a
// callback of the event under way. MMSYSERR_INVALPARAM for an unknown identifier.
MMRESULT threadKillEvent(UINT id);

// The event's thread: takes the event out of its schedule, as a request whose first tick is the
// next one it owed (on the same phase), so that it can be made again elsewhere: on another
// thread's wake with threadCreateEvent(request, id), or at the service. False, with request
// untouched, for an unknown identifier or one of another thread.
bool threadTakeEvent(UINT id, ThreadEventRequest &request);

// Test hook, any thread: every wake reads how long the machine has slept (os::timeAsleep) from
// source instead (empty: the system again), and each thread looks at it at its next wake. What a
// suspend would show, on a machine that does not sleep.
void setThreadWakeAsleepSourceForTest(std::function<std::chrono::nanoseconds()> source);

// For tests and the benchmark: every thread's wakes together, since the process started.
struct ThreadWakeStats {
    int activeEvents = 0;         // events made and not killed, on threads running or ended
    int threads = 0;              // wakes that exist now: threads that made an event and run
    std::uint64_t wakes = 0;      // signals of the wake timers handled
    std::uint64_t records = 0;    // tick records delivered
    std::int64_t spunNs = 0;      // time spent spinning to a due time after a wake
    std::int64_t wakeAheadNs = 0; // the calling thread's estimate of how early to wake; 0: none
    const char *method = "";      // how the wake timer waits (os::WakeTimer::method)
};
ThreadWakeStats threadWakeStats();

} // namespace platform
