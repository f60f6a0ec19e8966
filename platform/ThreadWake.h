// A thread's own wake: periodic events whose ticks the thread that made them waits for itself,
// in its Qt event loop, with no second thread on the way. The platform layer's interface to the
// core above it; not installed.
//
// Each thread that makes such an event gets one wake of its own on first use (one OS timer
// and the notifier its event loop watches it with, platform/os/ThreadWake_p.h), shared by all
// its events and destroyed when the thread ends. Its events are on the one schedule
// (platform/Schedule_p.h), which the wake drives as the service thread drives its own: it arms
// the timer for the window of the schedule that closes first, then hands the schedule the time
// and delivers the tick records it returns, on this thread. A precise tick wakes the thread a
// little before its due time, by what its recent wakes needed, and the thread spins the rest, so
// its record comes on the due time, never before; a coarse tick fires without a spin within its
// window (Accuracy), and one wake serves every tick whose fire time has come by then. Ticks the
// thread could not take on time follow the event's catch-up rule, as at the service; the
// records of one wake are handed to each event together (TIME_DELIVER), so ticks owed together
// make the calls its policy plans for them.
//
// Callbacks run on the event's thread, from its event loop, outside every lock; a callback may
// make and kill events, its own included, and run an event loop of its own, inside which later
// ticks are delivered again (the caller limits the nesting). A resume of the machine comes to
// every event of a thread, in creation order, before any tick owed over the sleep.
#pragma once

#include <mmtimer/TimerService.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace platform {

// The uMsg of the callback that comes after the records of one wake, for each event that had
// one: handle them now. dw1 and dw2 are 0.
inline constexpr UINT TIME_DELIVER = 2;

// Any thread: whether the calling thread can have events of its own, that is whether it has a
// Qt event dispatcher and the system gave it a wake timer.
bool threadWakeAvailable();

// The calling thread: makes the event of request on its own wake, on the one schedule
// (platform/Schedule_p.h), as the service would make it (firstDue, clock, single shot, catch-up
// rule, accuracy), without a lead. Its callback runs on this thread, from its event loop: for
// each tick record with uMsg 0, dw1 the TickInfo (tickOf), dw2 0; after the records of one wake,
// once with TIME_DELIVER; for a resume with TIME_RESUMED, dw1 the sleep in ns. Returns its
// identifier, or 0 when the thread cannot have one (threadWakeAvailable), the period is not
// positive, a lead is asked or the callback is null. Identifiers come from a range of their own
// (2^30 and up), never the service's.
UINT threadCreateEvent(const EventRequest &request);

// Any thread. Cancels an event, on a thread that still runs or one that has ended: no callback
// of it starts after this returns, and on another thread than the event's it also waits for a
// callback of the event under way. MMSYSERR_INVALPARAM for an unknown identifier.
MMRESULT threadKillEvent(UINT id);

// The event's thread: its next tick is due at firstDue (steady clock) and every period after
// it, its identifier and tick count kept, as timeReanchorEvent does at the service.
// MMSYSERR_INVALPARAM for an unknown identifier or one of another thread.
MMRESULT threadReanchorEvent(UINT id, std::chrono::steady_clock::time_point firstDue);

// An event on its way from one thread to another, with all it is: its phase, its tick count,
// its clock.
class ThreadEventMove {
public:
    // The request that makes it at the service instead (whose tick count starts again), its
    // first tick the next one it owes.
    EventRequest request() const;
    // Moves it on to a new phase on the way, as threadReanchorEvent would.
    void reanchor(std::chrono::steady_clock::time_point firstDue);

private:
    friend bool threadDetachEvent(UINT id, ThreadEventMove &move);
    friend bool threadAttachEvent(UINT id, const ThreadEventMove &move);
    struct State;
    std::shared_ptr<State> m_state;
};

// The event's thread: takes the event out of its thread's schedule, into move. False, with move
// untouched, for an unknown identifier or one of another thread.
bool threadDetachEvent(UINT id, ThreadEventMove &move);
// The calling thread: adds the event moved under id to its own wake. False when the thread
// cannot have one or id is in use.
bool threadAttachEvent(UINT id, const ThreadEventMove &move);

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
