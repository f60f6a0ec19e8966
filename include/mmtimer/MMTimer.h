/// \file
/// TMMTimer, its handler type and its exceptions. Public.

/// \class TMMTimer MMTimer.h <mmtimer/MMTimer.h>
/// TMMTimer: a periodic timer whose OnTimer handler runs on the GUI thread, driven by the
/// high-resolution timer service.
///
/// Contract:
/// - Thread: the timer belongs to a thread that runs a Qt event loop, as a QTimer does: the one
///   that made it, until QObject::moveToThread moves it (or the object that owns it). Write
///   properties (and SetOnTimer) on that thread; a write from another thread warns
///   "TMMTimer::<method>: called from another thread than the timer's; the write is ignored" and
///   changes nothing, the rule of every face (mmtimer::Timer's contract). OnTimer and timeout() run on that thread, from its event loop, with the timer as
///   sender; never on the service's thread.
/// - Moves: the timer takes everything a tick needs along. A running timer keeps running; from
///   the move on, its calls come on the new thread, including those for ticks queued before the
///   move, each once. The move itself restarts nothing and changes no property.
/// - A thread without an event loop (one not started by QThread): the first start there warns
///   "TMMTimer: Timers can only be used with threads started with QThread", as QTimer does; the
///   event runs, but no handler is called until a loop runs. Before the QCoreApplication exists
///   nothing is warned: the application's loop, once it runs, calls the handler.
/// - A thread that finished while its timer runs: the event goes on until the timer stops or is
///   destroyed (which may then happen on any thread); no handler is called. At most
///   platform::kPostedQueueLimit notifications wait in that thread's queue, and the ticks are
///   only counted, so nothing grows without bound.
/// - Accuracy: the service fires on an absolute schedule (tick k at start + k * Interval), so
///   ticks do not drift; a handler call starts as soon as the event loop reaches the tick.
///   The service thread sleeps to absolute deadlines on CLOCK_MONOTONIC and, while a timer runs,
///   asks the kernel for the finest timer slack; it wakes a little ahead of each tick, by what
///   its own recent wakes came late, and waits out the rest awake, so that it hands the tick
///   over at its deadline (platform::timeSetServiceEarlyWake). A handler typically starts one
///   cross-thread wake, some tens of microseconds, after its deadline; a busy event loop
///   delays it by as long as it is busy, and a busy machine by as long as the GUI thread waits
///   for a CPU.
/// - Lead (opt-in, default 0): handing a tick from the service's thread to the GUI thread costs
///   one cross-thread wake, tens of microseconds. With Lead set, the service fires each tick
///   early, the message carries the tick's due time, and the GUI thread waits out the rest in a
///   busy spin, then calls the handler at the due time, never before. Lead is a ceiling: the
///   lead in effect follows the hand-overs the timer observes (each from the moment the service
///   meant to fire the tick to the handler's start): it is the 7th longest of the last 64 plus
///   5 microseconds, about their 90th percentile, and never more than Lead. For the first 16
///   ticks after a start it is Lead itself. The handler then starts within a few microseconds
///   of its deadline whenever the hand-over took less than the lead in effect; the price is the
///   spin, the lead in effect less the hand-over, of CPU and of a blocked event loop per tick,
///   so it shrinks as the hand-over settles. Lead caps the lead in effect at the smaller of
///   Lead and half the period. Lead is clamped to MaxLead and reads back as written; a service
///   that cannot adjust an event's lead keeps Lead throughout.
/// - Periods: Interval is clamped into the service's range, 1 to 1,000,000 ms, and reads back
///   the period in effect. Interval 0 runs nothing, even while Enabled.
/// - After a stall: when the service thread wakes late it fires every tick it owes at once, in
///   order, so the count of ticks always matches the elapsed time. After a stall longer than one
///   second (platform::kStallBound: the process was stopped, the machine suspended) each event
///   fires once for the latest tick it owes and skips the rest, keeping its phase, instead of
///   bursting thousands of ticks.
/// - Handling: a tick is handled when OnTimer is assigned or timeout() has a receiver; OnTimer is
///   called first, then timeout() is emitted, and the rules below apply to the two as one call.
///   With neither, ticks are dropped: discarded from the count as a stop discards them, so a
///   handler attached later is called for the ticks that fire from then on.
/// - Overrun: a pending flag allows one handler call per tick that fired since the previous call
///   completed, however many notifications queued up meanwhile; ticks that fire during a call
///   are absorbed by it: they call nothing of their own, and the next call counts them. Every
///   call stands for at least one tick that no other call holds, unless it repeats a call whose
///   handler raised: Expirations(), read during a call, says how many, 1 when the event loop
///   kept up, more when ticks were merged. The values seen plus the ticks
///   dropped or discarded by a stop plus the ticks not yet handled always add up to the ticks
///   fired. A handler that runs an event loop of its own (a modal dialog) is entered again,
///   nested, when a tick fires during that loop (not for ticks its own call already took), down
///   to MaxNesting calls of this timer's handler at once; a tick that arrives at that depth is
///   absorbed, as while an error report is open. MaxNesting is 4.
/// - Stop: once SetEnabled(false), SetInterval(0) or a restart by SetInterval has returned, no
///   tick of the stopped event calls the handler, even one already queued; after a restart only
///   ticks of the new event do. A stop that raises leaves Enabled and Interval as they were,
///   and drops the ticks already queued only when the service did kill the event: when only the
///   release of the resolution failed, no tick of it calls the handler any more. When the
///   service refused to kill it ("Resolution specified in uPeriod is out of range." from
///   timeKillEvent), the event goes on. When it had no such event ("Specified timer event does
///   not exist."), nothing fires any more, but ticks queued before the stop still call the
///   handler, as for a timer still enabled. Once the destructor has returned, no callback of the
///   timer runs either.
/// - Errors: service failures raise EMMTimerInvalidID, EMMTimerNoCanDo or EMMTimerInvalidParam
///   from the constructor and the writers. An exception raised by OnTimer or a timeout() slot
///   goes to the application's exception report with the timer as sender; while that report is
///   open, this timer's further ticks are absorbed, so reports never nest.
///   The report writes to standard error unless platform::SetExceptionReporter replaced it; the
///   next tick calls the handler again. A failed start leaves the timer disabled; a failed stop
///   leaves it enabled. A restart by SetInterval or SetLead whose start fails keeps the new
///   Interval or Lead (the timer is then enabled with no event), and notifies it before the
///   exception leaves the writer. When that start failed before the event was asked for (in
///   timeGetDevCaps or timeBeginPeriod), the timer keeps the identifier of the event its stop
///   killed: every later stop or restart raises "Specified timer event does not exist." and
///   leaves the timer enabled, and the destructor reports it. The service failures, by class,
///   message and cause:
///   - EMMTimerInvalidID, `"<timeGetDevCaps> Error !!"`: the service's period range can't be
///     read;
///   - EMMTimerInvalidID, `"<timeBeginPeriod> Error !!"`: the resolution can't be raised;
///   - EMMTimerNoCanDo, `"Resolution specified in uPeriod is out of range."`: the service
///     refuses the period as out of range;
///   - EMMTimerInvalidID, `"<timeSetEvent> Error !!"`: the periodic event can't be created;
///   - EMMTimerInvalidParam, `"Specified timer event does not exist."`: stopping an event the
///     service no longer has, such as the one a failed restart killed;
///   - EMMTimerInvalidParam, `"Resolution specified in uPeriod is out of range."`: stopping,
///     when the service refuses to kill the event or to end the resolution.
/// - Signals: EnabledChanged, IntervalChanged and LeadChanged follow every change of the stored
///   value, whether the write then raised or not, in that order, with the value stored. A
///   receiver of any signal, timeout() included, may destroy the timer: the timer touches
///   nothing of itself after a signal whose receiver did that.
/// - Resources: while running, the timer holds one periodic event and one raised resolution
///   equal to its period; stopping releases both. A stop ends the resolution whatever the kill
///   returned, also when the event was already gone and the timer holds no raise (after a failed
///   restart): the service refuses that end, unless another timer holds a raise of the same
///   period, which then loses it (a known limit). Destruction stops the timer and never throws.
///   A stop failure in the destructor goes to the exception report instead.
#pragma once

#include <mmtimer/Component.h>
#include <mmtimer/Exception.h>
#include <mmtimer/Export.h>
#include <mmtimer/Limits.h>
#include <mmtimer/Types.h>

#include <QObject>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace mmtimer::detail {
class TickCore; // the hand-over of ticks to the timer's thread, internal
} // namespace mmtimer::detail

/// A handler such as TMMTimer's OnTimer, called with the sender object.
using TNotifyEvent = std::function<void(QObject *Sender)>;

/// A service failure of TMMTimer: a period range, resolution or event it cannot get (see its
/// Errors for each message).
PLATFORM_DECLARE_EXCEPTION(EMMTimerInvalidID);
/// A service failure of TMMTimer: the service refuses the period as out of range.
PLATFORM_DECLARE_EXCEPTION(EMMTimerNoCanDo);
/// A service failure of TMMTimer: stopping an event the service no longer has, or one it refuses
/// to kill or whose resolution it refuses to end.
PLATFORM_DECLARE_EXCEPTION(EMMTimerInvalidParam);

class MMTIMER_EXPORT TMMTimer : public platform::TComponent {
    Q_OBJECT
    /// Whether the periodic event runs: SetEnabled, EnabledChanged. Default DefaultEnabled.
    Q_PROPERTY(bool Enabled READ Enabled WRITE SetEnabled NOTIFY EnabledChanged FINAL)
    /// The period in milliseconds: SetInterval, IntervalChanged. Default DefaultInterval.
    Q_PROPERTY(Cardinal Interval READ Interval WRITE SetInterval NOTIFY IntervalChanged FINAL)
    /// How many microseconds early a tick is handed over at most: SetLead, LeadChanged. Default
    /// DefaultLead, off.
    Q_PROPERTY(Cardinal Lead READ Lead WRITE SetLead NOTIFY LeadChanged FINAL)

public:
    using Cardinal = platform::Cardinal; ///< unsigned 32-bit: periods in milliseconds

    static constexpr bool DefaultEnabled = true;      ///< a new timer runs
    static constexpr Cardinal DefaultInterval = 1000; ///< a new timer's period, ms
    static constexpr Cardinal DefaultLead = 0;        ///< no lead: ticks are handed over on time
    /// The largest Lead, in microseconds: mmtimer::kMaxLead (Limits.h says why).
    static constexpr Cardinal MaxLead = static_cast<Cardinal>(mmtimer::kMaxLead.count());
    /// How deep a handler that runs its own event loop may be entered again by further ticks:
    /// mmtimer::kMaxNesting (Limits.h says why).
    static constexpr int MaxNesting = mmtimer::kMaxNesting;

    /// Starts a 1000 ms periodic event at once, unless AOwner is in design state. Raises what
    /// the start raises, after releasing everything it made; the timer then leaves its owner.
    explicit TMMTimer(QObject *AOwner);
    /// Stops the event; a stop failure goes to the exception report instead of escaping.
    ~TMMTimer() override;

    TMMTimer(const TMMTimer &) = delete;
    TMMTimer &operator=(const TMMTimer &) = delete;

    /// Whether the timer is enabled: its periodic event runs, unless Interval is 0.
    bool Enabled() const { return FEnabled; }
    /// True starts the event with Interval, False stops it. Raises on a service failure; the
    /// property then keeps its old value. EnabledChanged follows a real change, as
    /// IntervalChanged follows one of Interval (a start may clamp it).
    void SetEnabled(bool Value);

    /// The period in milliseconds; after a start, the period in effect (clamped into the
    /// service's range). 0 means no event even while Enabled.
    Cardinal Interval() const { return FInterval; }
    /// Interval as a duration.
    std::chrono::milliseconds IntervalAsDuration() const
    {
        return std::chrono::milliseconds(FInterval);
    }
    /// While running, restarts the event with the new period; otherwise only stores it.
    void SetInterval(Cardinal Value);
    /// The same; a negative period is 0, one beyond Cardinal's range its largest value.
    void SetInterval(std::chrono::milliseconds Value);

    /// The most microseconds before its due time that a tick is handed to the GUI thread, which
    /// spins until the due time; the lead in effect follows the observed hand-over below it (see
    /// Lead in the class description). 0, the default, hands it over at the due time and never
    /// spins.
    Cardinal Lead() const { return FLead; }
    /// Clamped to MaxLead. While running, restarts the event as SetInterval does.
    void SetLead(Cardinal Value);

    /// The handler called for each handled tick, with the timer as sender, before timeout().
    TNotifyEvent OnTimer() const { return FOnTimer; }
    /// Sets the handler; an empty one removes it (see Handling in the class description).
    void SetOnTimer(TNotifyEvent Value);

    /// During a handler call (OnTimer or a timeout() slot): the ticks this call stands for, at
    /// least 1 unless it repeats a call whose handler raised. Outside a call: 0.
    int Expirations() const;

signals:
    /// Enabled changed to the value given (see Signals in the class description).
    void EnabledChanged(bool Enabled);
    /// Interval changed to the value given, also when a start clamped it.
    void IntervalChanged(Cardinal Interval);
    /// Lead changed to the value given.
    void LeadChanged(Cardinal Lead);
    /// Once per handled tick, right after OnTimer, on the timer's thread.
    void timeout(QPrivateSignal);
    /// The machine slept for slept while the event ran; on the timer's thread. The schedule is
    /// on the steady clock, so it paused: nothing is owed (see mmtimer::Timer's clock).
    void resumed(std::chrono::nanoseconds slept, QPrivateSignal);

private:
    friend struct TMMTimerProbe; // tests look at the identifier, the window and the record

    Cardinal StartTimer(Cardinal Period);
    void StopTimer(Cardinal Period);
    void CallHandlers();
    bool OnOwnThread(const char *method) const;
    template <class Work> void Write(Work work);

    platform::HWND FWindowHandle = 0;
    Cardinal FInterval = 0;
    bool FEnabled = false;
    // The event's identifier (FTimerID) is kept by the core's event handle, with its service.
    Cardinal FLead = DefaultLead;
    TNotifyEvent FOnTimer;

    // The hidden window (FWindowHandle is its handle) and the hand-over of ticks to it.
    std::unique_ptr<mmtimer::detail::TickCore> m_core;
};
