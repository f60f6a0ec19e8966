// TimerEvent: the life of a timer's periodic event at the timer service, written once for
// TMMTimer, mmtimer::Timer and the MMTimer QML type. Internal.
//
// A start reads the service's period range, raises the resolution, makes the event with the
// tick core's callback, and releases what it raised when a later step fails; a stop kills the
// event, drops the ticks it left and releases the resolution. The service that made the event
// is the one its kill and release go to, whatever service is current by then. The rules all
// faces share live here: a lead is half the period at most, a thread without an event loop
// warns once (the rule for writes from another thread is WriteRules_p.h's). Each failure comes
// back as a Result naming the step and the service's code; the faces turn it into their own
// reaction (TMMTimer's exceptions, qWarning, qmlWarning) and never call the service themselves.
//
// An event of startNanoseconds runs on the timer's own thread when it can (platform/ThreadWake.h):
// with no lead, on the real service (a test's service, virtual time among them, takes every
// event), in a thread whose event loop can watch a wake of its own. There its records are counted
// and handled on that thread, with no post; elsewhere, and for TMMTimer's millisecond calls
// always, the service thread fires them and posts each to the timer's window. A timer moved to
// another thread takes its event along, on the same schedule and tick count: onto that thread's
// own wake, or to the service when that thread cannot have one.
//
// The owner's thread only, except stop(), which any thread may call once the owner is being
// destroyed (the service's calls are thread-safe).
#pragma once

#include <mmtimer/TimerService.h>
#include <platform/ThreadWake.h>

#include <chrono>

class QObject;

namespace mmtimer::detail {

class TickCore;

class TimerEvent {
public:
    using Clock = std::chrono::steady_clock;

    // The step a start or stop failed in.
    enum class Step { None, DevCaps, BeginPeriod, SetEvent, KillEvent, EndPeriod, ReanchorEvent };
    struct Result {
        Step failed = Step::None;
        platform::MMRESULT code = platform::TIMERR_NOERROR; // the service's answer to it
        platform::UINT asked = 0; // what it was asked: the resolution, or the event's identifier
        // With a failed kill: the resolution released all the same, and the service's answer.
        platform::UINT released = 0;
        platform::MMRESULT releaseCode = platform::TIMERR_NOERROR;
        explicit operator bool() const { return failed == Step::None; }
    };

    explicit TimerEvent(TickCore &core);
    TimerEvent(const TimerEvent &) = delete;
    TimerEvent &operator=(const TimerEvent &) = delete;

    // An event of period whole milliseconds, made by the service's millisecond calls
    // (timeSetEvent, or timeSetEventLead with a lead): the period is clamped into the service's
    // range and written back, and the resolution raised to it. A resolution refused as out of
    // range (TIMERR_NOCANDO) is released again, as these calls ask.
    Result startMilliseconds(platform::UINT &period, std::chrono::microseconds lead);
    // An event of period nanoseconds whose first tick is due one period from now on the
    // service's clock (timeSetEventNs's request), its schedule on clock; the resolution is the
    // period's whole milliseconds within the service's range. singleShot: an event of one tick,
    // which the service fires once. accuracy: the window each tick may fire in, which the thread's
    // own wake shares its wakes by.
    Result startNanoseconds(std::chrono::nanoseconds period, std::chrono::microseconds lead,
                            platform::ServiceClock clock = platform::ServiceClock::Steady,
                            bool singleShot = false,
                            platform::Accuracy accuracy = platform::Accuracy::Precise);
    // Kills the running event and releases its resolution; not running: nothing, success.
    // Killed, its ticks are dropped and the release's failure is the result. A kill refused as
    // unknown (MMSYSERR_INVALPARAM) or out of range (TIMERR_NOCANDO) releases the resolution,
    // keeps the event and fails.
    Result stop();
    // TMMTimer's stop: kills id() whether or not it runs (a stale identifier fails as unknown,
    // every time) and releases period, the milliseconds the face holds now, with the same
    // results as stop().
    Result stopMilliseconds(platform::UINT period);
    // After a failed stop, for a face that does not try again: the event is no longer its own.
    void forget();
    // Slip: the running event is put on a new phase, its next tick due at firstDue; the same
    // event, so its identifier, clock and lead stay. The ticks the old phase queued are dropped.
    // Refused (the service knows no such event), the event is stopped as stop() does and the
    // result names the re-anchor (Step::ReanchorEvent) with the service's code.
    Result reanchorAt(Clock::time_point firstDue);

    // Whether an event made by this handle runs, as far as it knows.
    bool running() const { return m_running; }
    // Whether the running event is on the timer's own thread's wake, not at the service.
    bool onOwnThread() const { return m_running && m_onThread; }
    // The identifier of the last event made: kept by a stop, replaced only by a start that gets
    // as far as making an event (0 when that failed). 0 before the first.
    platform::UINT id() const { return m_id; }
    // Of the running event: its period, and its first tick's due time (the epoch for an event
    // made by the millisecond calls, whose schedule the service starts).
    std::chrono::nanoseconds period() const { return m_period; }
    Clock::time_point firstDue() const { return m_firstDue; }
    // The service that made the last event: its kill, release and lead changes go there, and
    // every reading of the time for it (TimerService::now).
    platform::TimerService *service() const { return m_service; }
    // The clock the running event's schedule is on, and a reading of it through service(),
    // on the steady clock's scale as of the start (firstDue() is on that scale too).
    platform::ServiceClock clock() const { return m_clock; }
    // Whether the running event is a single shot's, of one tick.
    bool singleShot() const { return m_singleShot; }
    Clock::time_point clockNow() const;

    // The owner is about to move to another thread (QEvent::ThreadChange, on the old one): an
    // event on the thread's own wake leaves it. After the move, on the new thread: it is made
    // there again, on the same schedule, tick count and identifier, or at the service when that
    // thread cannot have a wake of its own.
    void leaveThread();
    void arriveOnThread();

private:
    Result begin(platform::TimerService &service, platform::UINT &resolution);
    Result kill(platform::UINT resolution);
    void made(platform::TimerService &service, platform::UINT id, platform::UINT resolution,
              std::chrono::nanoseconds period, Clock::time_point firstDue);
    static std::chrono::nanoseconds capLead(std::chrono::microseconds lead,
                                            std::chrono::nanoseconds period);

    TickCore &m_core;
    platform::TimerService *m_service = nullptr; // made the last event
    platform::UINT m_id = 0;
    platform::UINT m_resolution = 0; // raised for the running event
    bool m_running = false;
    std::chrono::nanoseconds m_period{0};
    Clock::time_point m_firstDue{};
    platform::ServiceClock m_clock = platform::ServiceClock::Steady;
    bool m_singleShot = false;
    std::chrono::nanoseconds m_asleepAtStart{0}; // the service's timeAsleep() when it started
    bool m_onThread = false;                     // the running event is on the thread's own wake
    bool m_moving = false; // it left its thread with the owner, and is not made again yet
    platform::ThreadEventMove m_moved; // what it left with
    QObject *m_mover = nullptr;        // the owner's child that hears of its moves, once needed
};

} // namespace mmtimer::detail
