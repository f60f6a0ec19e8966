/// \file
/// mmtimer::Timer, QTimer's API on the timer service. Public.

/// \class mmtimer::Timer Timer.h <mmtimer/Timer.h>
/// mmtimer::Timer: QTimer's API on the high-resolution timer service, so a Qt program gets
/// ticks on time by changing one word.
///
/// Contract (where it says nothing, the timer behaves as QTimer):
/// - Threads: a timer belongs to the thread that made it, or to the one QObject::moveToThread
///   moved it to, and works in any thread that runs an event loop. Every write (start(), stop(),
///   every setter and resetStatistics()) is made on that thread: from another one it warns
///   "mmtimer::Timer::<method>: called from another thread than the timer's; the write is
///   ignored" and changes nothing, the rule of every face (TMMTimer, the MMTimer QML type). A
///   value outside its enum (setMissedTickPolicy, setClock) warns and is refused the same way.
///   After a move a running timer keeps running and its timeouts come on the new thread. A
///   thread without an event loop gets QTimer's warning on the first start, and no timeout until
///   it runs one. A timer started before the QCoreApplication exists warns nothing, and its
///   timeouts come once the application's event loop runs, as QTimer's zero single shots made
///   then do. timeout() is emitted on the timer's thread, never on the service's thread.
///   Every other member is for the timer's thread too, the readers included (statistics(),
///   lateness(), dueTime(), expirations(), tickIndex(), isActive(), remainingTime(), interval()):
///   they read what that thread writes, without a lock, so a call from another thread is a data
///   race, as with QTimer. Only the destructor may run on any thread (it stops the timer first).
///   To follow a timer from another thread, read it on its own thread (in a timeout() slot, say)
///   and send what it read: TimerStatistics is a registered metatype, so it goes through a queued
///   signal and into a QVariant (with Qt 5, spell it mmtimer::TimerStatistics in the signal).
/// - Schedule: tick k of a run is due at start + k * interval, computed in nanoseconds, so a
///   period such as 16,666,667 ns never drifts (under every missed-tick policy but Slip). When
///   the thread cannot keep up, what becomes of the ticks it missed is the missed-tick policy's
///   (below); by default they are merged into one timeout(): timeouts never queue up behind a
///   slow slot, and expirations() says how many ticks a call stands for. The rules of slots that
///   run an event loop of their own (entered again for a new tick, at most 4 deep), of raising
///   slots (reported with platform::SetExceptionReporter, called again on the next tick) and of
///   stops (once stop() has returned no timeout of that run comes, even one already queued) are
///   TMMTimer's: see TMMTimer, in MMTimer.h.
/// - Missed ticks (setMissedTickPolicy): a tick is owed from its due time until a call takes
///   it. When the thread was busy (a slot that ran long, a busy event loop, a stopped process)
///   several are owed when it comes back, and the policy says what the slot sees:
///   - Merge (the default): one timeout() for all of them; expirations() says how many,
///     dueTime() is the latest one's, and the schedule keeps its phase.
///   - Burst: one timeout() per owed tick, back to back, oldest first, each with
///     expirations() 1 and its own dueTime() and tickIndex(); at most burstLimit() of them in
///     a row: when more are owed, the first call of the row stands for the oldest ones merged
///     (its expirations() says how many) and the rest get a call each. A slot that stops or
///     deletes the timer ends the row. The phase is kept.
///   - DropLate: a tick whose call would start more than dropTolerance() after its due time is
///     not called but counted as missed; the owed ticks within the tolerance (the latest one,
///     for a tolerance under the interval) make one call, as Merge does. The phase is kept.
///   - Slip: one timeout() for all owed ticks, as Merge; when the call was late (it stands for
///     more than one tick, returned after the next tick's due time, or is a resume's catch-up),
///     the schedule starts again from its return: the next tick is due one interval after it,
///     as QTimer's would be (ticks the old schedule owed while the call ran belong to no
///     schedule: neither called nor missed). The phase moves by the lateness; tickIndex() goes
///     on counting. The same event of the service is put on the new phase, so timerId(), the
///     clock and the lead stay; a re-anchor refused warns as a refused start does, and the
///     timer is inactive.
///   Every policy passes over the ticks of a stall longer than platform::kStallBound (1 s: the
///   process was stopped, the machine suspended): the service then hands over only the latest
///   tick, and the ones passed over count as missed. So after a stall of an hour at 1 ms, Merge,
///   Burst and Slip make one call with expirations() 1 (Slip then starts again from it),
///   DropLate one call when the latest tick is within its tolerance, none otherwise; each
///   reports about 3,600,000 ticks missed. Ticks counted as missed are reported by
///   ticksMissed(), right after the call of the ticks that follow them (so that the call comes
///   as soon as it can), and in statistics().
/// - Lateness (statistics(), lateness()): a call's lateness is the time its slot started minus
///   dueTime(), signed. statistics() gathers, since the start or resetStatistics(), the calls,
///   the ticks they stood for, the ticks missed and the lateness's median, 99th percentile and
///   maximum. The percentiles come from a histogram of fixed size (no allocation per tick):
///   each reads within 0.5 us of the true value below 64 us, and within 1/64 (about 1.6%) of
///   it above, up to about 71 minutes; the maximum is exact. Recording costs well under 1 us a
///   call; setStatisticsEnabled(false) turns it off.
/// - Periods: any interval from kMinPeriod to kMaxPeriod (INT_MAX ms, about 24.8 days, QTimer's
///   longest), in nanoseconds, periodic or single-shot, on the same schedule; a shorter one runs
///   at kMinPeriod, a longer one (only a std::chrono form can ask for it) is set to kMaxPeriod
///   with a warning. A negative interval is kept and read back, as QTimer keeps it: a start with
///   it warns and runs nothing, and the timer reads inactive. An interval of 0 runs at
///   kZeroPeriod, 1 ms, as the MMTimer QML type's does:
///   QTimer's "timeout whenever the event loop is idle" has no place in a precise timer, and a
///   period shorter than 1 ms costs enough CPU that it is asked for by name, never by default.
/// - Units: as QTimer's. interval(), remainingTime(), intervalAsDuration() and
///   remainingTimeAsDuration() read whole milliseconds (rounded up; -1 ms when inactive), the
///   same numbers a QTimer of the same Qt reads; intervalAsNanoseconds() and
///   remainingTimeAsNanoseconds() read them to the nanosecond.
/// - Failures: nothing raises. When the service refuses a start, a warning names the call that
///   failed and its result, and the timer stays inactive.
/// - Accuracy: a timeout never starts before its due time. On a thread that runs a Qt event
///   loop, the timer's own thread waits for its tick (its own wake, one per thread for all its
///   timers: a timerfd its event loop watches on Linux, a high-resolution waitable timer on
///   Windows), wakes a little before the due time, by what its recent wakes needed, and spins
///   the rest: a Qt::PreciseTimer (the default) starts its slot on the due time, within
///   microseconds on an idle machine, with one wake per tick and no second thread. The types
///   mean what Qt documents for them, never early: a Qt::CoarseTimer's timeout comes within 5 %
///   of the interval after its due time, a Qt::VeryCoarseTimer's at the whole second at or
///   after it (or in the millisecond before that second), both without a spin, and their wakes
///   are shared with every other tick of the thread due by then; a very coarse timer shorter
///   than a second merges the ticks of each second into one timeout (expirations() counts
///   them). setTimerType() takes effect at the next start; timerType() reads the type as set.
///   The service thread fires the tick instead, and posts it to the timer's thread, tens of
///   microseconds after the due time, as TMMTimer's: with setLead (the tick is then handed over
///   early, by at most the lead, and waited out in a spin on the timer's thread: see TMMTimer's
///   Lead), on a thread without an event dispatcher, and when a test has installed a service
///   of its own (platform::ScopedTimerService, virtual time), which then drives every timer.
/// - Suspend and resume: the clock property says what a sleep of the machine does to the
///   schedule. SteadyClock (the default, and TMMTimer's): the schedule pauses through the
///   sleep, nothing is owed, and each tick comes the sleep's length later in wall-clock terms.
///   BootTimeClock: the sleep counts; the ticks that fell due during it are owed at resume and
///   go as the missed-tick policy says, however long the sleep: Merge and Slip make one
///   timeout() whose expirations() counts them, Burst a row of at most burstLimit() calls,
///   DropLate drops those beyond its tolerance and reports them with ticksMissed();
///   the schedule keeps its phase (Slip's starts again), and afterResume() reads true in the
///   calls of that catch-up, whose lateness the statistics leave out. In those calls dueTime()
///   is the latest owed tick's due time on the steady clock the timer reads, which stood still
///   through the sleep: its boot-time due time less the sleep's length (so it may read earlier
///   than the suspend); lateness() is the call's start minus that: how long before the resume
///   that tick fell due (under an interval) plus the hand-over, never the sleep's length.
///   (A 1 h timer suspended 30 min after its start, for 2 h: one Merge call stands for the
///   ticks due at 1 h and 2 h; dueTime() reads the start, the suspend's moment less 30 min, and
///   lateness() about 30 min.) Under Burst the calls of the row read due times an interval
///   apart, ending at that one. Either way the
///   service notices the sleep within a second of the resume, by CLOCK_BOOTTIME moving ahead
///   of CLOCK_MONOTONIC by platform::kSuspendThreshold or more, and every active timer emits
///   resumed() with the sleep's length before any tick owed over it. docs/contract.md has the
///   table of what a 1 h sleep does to a 10 ms and to a 1 h timer.
/// - Every public form of QTimer compiles against mmtimer::Timer with the same meaning: the
///   members, the properties, every singleShot() (int or any std::chrono duration, with or
///   without a Qt::TimerType, to a functor, a functor or member of a context object, or a SLOT()
///   of a receiver) and every callOnTimeout().
/// - One-shots: a singleShot() to a context or receiver object of another thread lives on that
///   thread, as QTimer's does: moved there at once and started there, due when it would have
///   been had it started at the call (at once when that thread takes the start later), so it
///   fires while the caller blocks or after the caller's thread ended; the SLOT() forms run on
///   the calling thread, the call queued to the receiver, as QTimer's do. A one-shot whose
///   thread ends before it fires is deleted with it and never fires. A negative interval warns
///   and makes none.
/// - Where it differs from QTimer: interval 0 (above); timerType() reads Qt::PreciseTimer until
///   set (QTimer's reads Qt::CoarseTimer), and a coarse timer is never early (QTimer's may be
///   5 % early); timerId() is the timer's event identifier, not a
///   QObject timer id, so killTimer() does not stop it; a timer does not fire while its thread
///   runs no event loop, but its ticks are counted, and it fires once the thread runs one (a
///   QTimer started on a thread without an event dispatcher never fires); a start refused for a
///   negative interval reads inactive, as Qt 6.8's QTimer does (older QTimers read active, with
///   timerId() 0, though nothing runs); a write from another thread warns and changes nothing
///   (QTimer's setters store it, and its start() and stop() warn); the std::chrono overloads of
///   start() and setInterval() take std::chrono::nanoseconds where QTimer's take milliseconds,
///   so every call compiles alike but taking such an overload's address names nanoseconds
///   (qOverload<std::chrono::nanoseconds>(&mmtimer::Timer::start)); its warnings name
///   mmtimer::Timer and the method ("mmtimer::Timer::start: Timers cannot have negative
///   intervals") where QTimer's name QObject::startTimer and the like, so that a log says which
///   timer spoke.
/// - Qt versions: built with Qt 6, singleShot, interval and active are bindable properties, as
///   QTimer's are (bindableSingleShot(), bindableInterval(), bindableActive()), and isActive()
///   reads the active one, so a binding that calls it follows start() and stop(). Qt 5 has no
///   bindable properties: built with Qt 5.15 the timer has QTimer 5.15's API, without these
///   three functions. MMTIMER_HAS_BINDABLE says which. Built with Qt 6.8 or later it also has
///   QTimer's id(): timerId() as a Qt::TimerId, the service's identifier as well. QChronoTimer's
///   API is mmtimer::ChronoTimer's (ChronoTimer.h).
#pragma once

#include <mmtimer/Export.h>
#include <mmtimer/Limits.h>
#include <mmtimer/TimerService.h>

#include <QBasicTimer> // as <QTimer> brings it in, so that a swapped include still finds it
#include <QMetaType>
#include <QObject>
#include <QtGlobal>

#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
#include <QProperty>
/// 1 when singleShot, interval and active are bindable properties (Qt 6), 0 with Qt 5.
#define MMTIMER_HAS_BINDABLE 1
#else
#define MMTIMER_HAS_BINDABLE 0
#endif

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <type_traits>
#include <utility>

/// mmtimer::Timer and what belongs to it.
namespace mmtimer {

/// What a timer's calls were, since its start or its last resetStatistics() (see Timer's
/// contract for the resolution of the percentiles).
struct TimerStatistics {
    /// Calls of the slots (timeout()).
    quint64 calls = 0;
    /// The ticks those calls stood for: the sum of their expirations().
    quint64 ticks = 0;
    /// Ticks no call stood for: dropped by the policy, or passed over after a stall.
    quint64 missed = 0;
    /// The calls' median lateness (slot start minus dueTime()); 0 before the first call.
    std::chrono::nanoseconds latenessP50{0};
    /// Their 99th percentile.
    std::chrono::nanoseconds latenessP99{0};
    /// The largest lateness, exact.
    std::chrono::nanoseconds latenessMax{0};
};

namespace detail {
class TickCore; // the hand-over of ticks to the timer's thread, internal

// An interval as QTimer's singleShot() takes it: a number of milliseconds or any std::chrono
// duration, in nanoseconds; one too long for them saturates, and the timer warns and clamps.
template <typename Duration> std::chrono::nanoseconds toInterval(Duration interval)
{
    if constexpr (std::is_arithmetic_v<Duration>) {
        return std::chrono::milliseconds(static_cast<long long>(interval));
    } else {
        using Limit = std::chrono::duration<long double, std::nano>;
        const Limit asked = interval;
        // (max)(): not <windows.h>'s max macro
        if (asked >= Limit((std::chrono::nanoseconds::max)()))
            return (std::chrono::nanoseconds::max)();
        if (asked <= Limit((std::chrono::nanoseconds::min)()))
            return (std::chrono::nanoseconds::min)();
        return std::chrono::duration_cast<std::chrono::nanoseconds>(interval);
    }
}
} // namespace detail

class MMTIMER_EXPORT Timer : public QObject {
    Q_OBJECT
    /// Milliseconds until the next timeout, rounded up; -1 when inactive: remainingTime.
    Q_PROPERTY(int remainingTime READ remainingTime)
    /// What becomes of ticks the thread missed: missedTickPolicy, setMissedTickPolicy. Default
    /// Merge.
    Q_PROPERTY(MissedTickPolicy missedTickPolicy READ missedTickPolicy WRITE setMissedTickPolicy
                   NOTIFY missedTickPolicyChanged)
    /// Burst's longest row of calls: burstLimit, setBurstLimit. Default kDefaultBurstLimit.
    Q_PROPERTY(int burstLimit READ burstLimit WRITE setBurstLimit NOTIFY burstLimitChanged)
    /// Whether statistics() is kept: statisticsEnabled, setStatisticsEnabled. Default true.
    Q_PROPERTY(bool statisticsEnabled READ statisticsEnabled WRITE setStatisticsEnabled NOTIFY
                   statisticsEnabledChanged)
    /// The clock the schedule is on: clock, setClock. Default SteadyClock.
    Q_PROPERTY(ClockType clock READ clock WRITE setClock NOTIFY clockChanged)

public:
    /// What a suspend of the machine does to the schedule (see "Suspend and resume" above). Of a
    /// fixed type, so that any value written through the property system is well defined, and a
    /// value outside the enum can be refused.
    enum ClockType : int {
        SteadyClock,   ///< the sleep does not count: the schedule pauses, nothing is owed
        BootTimeClock, ///< the sleep counts: ticks owed over it are due at resume
    };
    Q_ENUM(ClockType)

    /// What becomes of ticks the timer's thread could not take on time (the contract above).
    enum class MissedTickPolicy { Merge, Burst, DropLate, Slip };
    Q_ENUM(MissedTickPolicy)

    /// Burst's row of calls, until set.
    static constexpr int kDefaultBurstLimit = 16;
    /// DropLate's tolerance, until set.
    static constexpr std::chrono::nanoseconds kDefaultDropTolerance = std::chrono::milliseconds(1);

    /// The shortest period the timer runs at.
    static constexpr std::chrono::nanoseconds kMinPeriod = platform::kPeriodFloor;
    /// The longest interval: INT_MAX ms, QTimer's longest.
    static constexpr std::chrono::nanoseconds kMaxPeriod = platform::kPeriodCeiling;
    /// What an interval of 0 runs at.
    static constexpr std::chrono::nanoseconds kZeroPeriod = std::chrono::milliseconds(1);
    /// The longest lead: mmtimer::kMaxLead (Limits.h says why).
    static constexpr std::chrono::microseconds kMaxLead = mmtimer::kMaxLead;

    /// Stopped, interval 0, not single-shot.
    explicit Timer(QObject *parent = nullptr);
    /// Stops the timer, from any thread.
    ~Timer() override;

    Timer(const Timer &) = delete;
    Timer &operator=(const Timer &) = delete;

    /// Whether the timer runs; with Qt 6 read through the active property, so a binding that
    /// calls it follows start() and stop().
    bool isActive() const;
    /// The service's identifier of the running event (> 0), or -1 when inactive.
    int timerId() const;
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0) || defined(DOXYGEN_RUNNING)
    /// timerId() as Qt 6.8's QTimer::id() reads it: Qt::TimerId::Invalid when inactive. Qt 6.8
    /// and later.
    Qt::TimerId id() const
    {
        const int id = timerId();
        return id > 0 ? Qt::TimerId(id) : Qt::TimerId::Invalid;
    }
#endif

    /// While active, restarts the timer with the new interval, as QTimer does.
    void setInterval(int msec);
    /// \overload
    /// Any std::chrono duration, to the nanosecond: 16,666,667 ns runs at that period. Beyond
    /// kMaxPeriod it warns and sets kMaxPeriod.
    void setInterval(std::chrono::nanoseconds value);
    /// The interval in whole milliseconds, rounded up: 16,666,667 ns reads 17.
    int interval() const;
    /// The interval in milliseconds, as interval() reads it (QTimer's unit).
    std::chrono::milliseconds intervalAsDuration() const
    {
        return std::chrono::milliseconds(interval());
    }
    /// The interval as set, in nanoseconds.
    std::chrono::nanoseconds intervalAsNanoseconds() const;

    /// Until the next timeout: in milliseconds rounded up, -1 when inactive.
    int remainingTime() const;
    /// The same as a duration: milliseconds, -1 ms when inactive (QTimer's unit).
    std::chrono::milliseconds remainingTimeAsDuration() const
    {
        return std::chrono::milliseconds(remainingTime());
    }
    /// Until the next timeout in nanoseconds; nanoseconds::min() when inactive.
    std::chrono::nanoseconds remainingTimeAsNanoseconds() const;

    /// Stored and read back, as QTimer's; from the next start, the accuracy the contract gives
    /// each type.
    void setTimerType(Qt::TimerType type);
    /// The type last set; Qt::PreciseTimer until then.
    Qt::TimerType timerType() const;

    /// A single-shot timer stops at its next timeout, and is inactive before timeout() is emitted,
    /// as a QTimer is. Its event is one of a single tick: the one call is for that tick
    /// (tickIndex() 0, dueTime() the start plus the interval, expirations() 1), however long its
    /// thread was busy; under DropLate, a call later than the tolerance is not made, the tick is
    /// counted missed once (the timer is inactive by then), and that is the end of it.
    void setSingleShot(bool singleShot);
    /// Whether the timer is single-shot.
    bool isSingleShot() const;

    /// During a timeout() slot: the ticks this call stands for, 1 when the thread kept up, more
    /// when ticks were merged; 64-bit, as a sleep of a month at a short interval owes billions.
    /// Outside a call: 0.
    qint64 expirations() const;
    /// During a timeout() slot: the due time of the latest tick the call stands for, so that a
    /// slot can compute its own lateness. Outside a call: the clock's epoch.
    std::chrono::steady_clock::time_point dueTime() const;

    /// During a timeout() slot: when the slot started minus dueTime(), signed. Outside a call: 0.
    std::chrono::nanoseconds lateness() const;
    /// During a timeout() slot: the index of the latest tick the call stands for, counted from
    /// 0 for the first tick after the start (Slip's new schedules go on counting). Outside a
    /// call: -1.
    qint64 tickIndex() const;

    /// From the next tick on. A value outside the enum warns and is refused. Notifies a real
    /// change.
    void setMissedTickPolicy(MissedTickPolicy policy);
    /// The policy as set; Merge until then.
    MissedTickPolicy missedTickPolicy() const;
    /// Burst's longest row of calls, 1 or more (less is taken as 1). Notifies a real change.
    void setBurstLimit(int limit);
    /// Burst's longest row of calls.
    int burstLimit() const;
    /// DropLate drops a tick whose call would start more than this after its due time
    /// (negative is taken as 0). Notifies a real change.
    void setDropTolerance(std::chrono::nanoseconds tolerance);
    /// DropLate's tolerance.
    std::chrono::nanoseconds dropTolerance() const;

    /// Since the start or the last resetStatistics(); all 0 while none was kept.
    TimerStatistics statistics() const;
    /// Forgets the statistics kept so far; a running timer keeps running.
    void resetStatistics();
    /// Whether statistics() is kept, from the next call on (true until set). Notifies a real
    /// change.
    void setStatisticsEnabled(bool enabled);
    /// Whether statistics() is kept.
    bool statisticsEnabled() const;

    /// How early each tick is handed to the timer's thread at most, which spins until its due
    /// time (0, the default, never spins). A ceiling: the lead in effect follows the hand-overs
    /// the timer observes, about their 90th percentile plus 5 us (TMMTimer's Lead says how),
    /// so the spin shrinks to what the hand-over leaves. Clamped to kMaxLead; half the period
    /// at most is in effect. While active, restarts the timer.
    void setLead(std::chrono::microseconds lead);
    /// The lead as set, clamped to kMaxLead (at most half the period is in effect).
    std::chrono::microseconds lead() const { return m_lead; }

    /// The clock the schedule is on. While active, a change restarts the timer on it, so clock()
    /// always names the running event's clock. A value outside the enum warns and is refused.
    void setClock(ClockType clock);
    /// The clock set; SteadyClock until then.
    ClockType clock() const { return m_clock; }
    /// During a timeout() slot: whether the call stands for ticks owed over a sleep of the
    /// machine (a BootTimeClock timer's first timeout after resumed()); its lateness is the
    /// sleep's. Outside a call: false.
    bool afterResume() const;

    /// Connects timeout() as QObject::connect() would, with these arguments after the signal: a
    /// functor; a context object and a functor or member, with an optional connection type.
    template <typename... Args> QMetaObject::Connection callOnTimeout(Args &&...args)
    {
        return connect(this, &Timer::timeout, std::forward<Args>(args)...);
    }

    /// \name One-shots
    /// QTimer's singleShot() forms: after interval (an int of milliseconds or any std::chrono
    /// duration), slot is called once, in the context's (or receiver's) thread, or with no
    /// context in the calling thread; not at all when the context is destroyed first. With a
    /// Qt::TimerType it has that type's accuracy; without, it is precise.
    /// @{

    /// A member function of receiver.
    template <typename Duration, typename Func1>
    static void singleShot(Duration interval,
                           const typename QtPrivate::FunctionPointer<Func1>::Object *receiver,
                           Func1 slot)
    {
        singleShot(interval, Qt::PreciseTimer, receiver, slot);
    }
    /// \overload
    template <typename Duration, typename Func1>
    static void singleShot(Duration interval, Qt::TimerType type,
                           const typename QtPrivate::FunctionPointer<Func1>::Object *receiver,
                           Func1 slot)
    {
        if (Timer *timer = makeSingleShot(detail::toInterval(interval), receiver, type)) {
            connect(timer, &Timer::timeout, receiver, slot);
            startSingleShot(timer, receiver);
        }
    }
    /// A functor, in the calling thread.
    template <typename Duration, typename Func1>
    static std::enable_if_t<!QtPrivate::FunctionPointer<Func1>::IsPointerToMemberFunction &&
                            !std::is_convertible_v<Func1, const char *>>
    singleShot(Duration interval, Func1 slot)
    {
        singleShot(interval, Qt::PreciseTimer, nullptr, std::move(slot));
    }
    /// \overload
    template <typename Duration, typename Func1>
    static std::enable_if_t<!QtPrivate::FunctionPointer<Func1>::IsPointerToMemberFunction &&
                            !std::is_convertible_v<Func1, const char *>>
    singleShot(Duration interval, Qt::TimerType type, Func1 slot)
    {
        singleShot(interval, type, nullptr, std::move(slot));
    }
    /// A functor, in context's thread (the calling thread when context is null).
    template <typename Duration, typename Func1>
    static std::enable_if_t<!QtPrivate::FunctionPointer<Func1>::IsPointerToMemberFunction &&
                            !std::is_convertible_v<Func1, const char *>>
    singleShot(Duration interval, const QObject *context, Func1 slot)
    {
        singleShot(interval, Qt::PreciseTimer, context, std::move(slot));
    }
    /// \overload
    template <typename Duration, typename Func1>
    static std::enable_if_t<!QtPrivate::FunctionPointer<Func1>::IsPointerToMemberFunction &&
                            !std::is_convertible_v<Func1, const char *>>
    singleShot(Duration interval, Qt::TimerType type, const QObject *context, Func1 slot)
    {
        if (Timer *timer = makeSingleShot(detail::toInterval(interval), context, type)) {
            connect(timer, &Timer::timeout, context ? context : timer, std::move(slot));
            startSingleShot(timer, context);
        }
    }
    /// member is a SLOT() of receiver.
    static void singleShot(int msec, const QObject *receiver, const char *member);
    /// \overload
    static void singleShot(int msec, Qt::TimerType type, const QObject *receiver,
                           const char *member);
    /// \overload
    static void singleShot(std::chrono::nanoseconds interval, const QObject *receiver,
                           const char *member);
    /// \overload
    static void singleShot(std::chrono::nanoseconds interval, Qt::TimerType type,
                           const QObject *receiver, const char *member);
    /// @}

public slots:
    /// Starts the timer, or restarts it when active.
    void start();
    /// \overload
    /// Sets the interval to msec milliseconds, then starts.
    void start(int msec);
    /// Stops the timer; from then on no timeout of this run comes, even one already queued.
    void stop();

public:
    /// \overload
    /// Sets the interval to value (any std::chrono duration), to the nanosecond, then starts.
    void start(std::chrono::nanoseconds value);

signals:
    /// Once per call (a call stands for expirations() ticks), on the timer's thread.
    void timeout(QPrivateSignal);
    /// count ticks were counted as missed (the policy dropped them, or a stall passed them
    /// over), on the timer's thread, right after the call of the ticks that follow them (when
    /// DropLate dropped them all, without one); not when that call stopped the timer. A slot
    /// may stop or delete the timer. The count is 64-bit, as statistics().missed is: a sleep
    /// of a month at 500 us owes over five billion ticks.
    void ticksMissed(qint64 count, QPrivateSignal);
    /// The missed-tick policy changed.
    void missedTickPolicyChanged();
    /// Burst's limit changed.
    void burstLimitChanged();
    /// DropLate's tolerance changed.
    void dropToleranceChanged();
    /// Statistics were turned on or off.
    void statisticsEnabledChanged();
    /// The machine slept for slept while the timer was active, whichever its clock; emitted on
    /// the timer's thread before any timeout owed over the sleep.
    void resumed(std::chrono::nanoseconds slept, QPrivateSignal);
    /// The clock property changed.
    void clockChanged();

private:
    static Timer *makeSingleShot(std::chrono::nanoseconds interval, const QObject *context,
                                 Qt::TimerType type);
    static void startSingleShot(Timer *timer, const QObject *context);
    bool onOwnThread(const char *method) const;
    bool eventRunning() const;
    void startNow();
    void setIntervalNow(std::chrono::nanoseconds value);
    void restartIfActive();
    bool startEvent();
    void stopEvent();
    void onTick();
    void onMissed(std::uint64_t count);
    void applyPolicy();
    void intervalBound();

    std::unique_ptr<detail::TickCore> m_core;
    std::chrono::nanoseconds m_interval{0}; // as set; the bindable below follows it in ms
    std::chrono::microseconds m_lead{0};
    MissedTickPolicy m_policy = MissedTickPolicy::Merge;
    int m_burstLimit = kDefaultBurstLimit;
    std::chrono::nanoseconds m_dropTolerance = kDefaultDropTolerance;
    ClockType m_clock = SteadyClock;
    bool m_settingInterval = false;

    // singleShot, interval and active: bindable with Qt 6, plain with Qt 5 (the contract above).
#if MMTIMER_HAS_BINDABLE
    /// Whether the timer stops after one timeout: isSingleShot, setSingleShot. Default false.
    Q_PROPERTY(bool singleShot READ isSingleShot WRITE setSingleShot BINDABLE bindableSingleShot)
    /// The interval in whole milliseconds, rounded up: interval, setInterval. Default 0.
    Q_PROPERTY(int interval READ interval WRITE setInterval BINDABLE bindableInterval)
    /// Whether the timer runs: isActive.
    Q_PROPERTY(bool active READ isActive STORED false BINDABLE bindableActive)
    /// The type last set, Qt::PreciseTimer until then: timerType, setTimerType.
    Q_PROPERTY(Qt::TimerType timerType READ timerType WRITE setTimerType BINDABLE bindableTimerType)

public:
    /// The singleShot property, for bindings.
    QBindable<bool> bindableSingleShot();
    /// The interval property, for bindings, in milliseconds.
    QBindable<int> bindableInterval();
    /// The active property, for bindings: read-only.
    QBindable<bool> bindableActive();
    /// The timerType property, for bindings.
    QBindable<Qt::TimerType> bindableTimerType();

private:
    Q_OBJECT_BINDABLE_PROPERTY_WITH_ARGS(Timer, Qt::TimerType, m_timerType, Qt::PreciseTimer)
    Q_OBJECT_BINDABLE_PROPERTY_WITH_ARGS(Timer, bool, m_singleShot, false)
    Q_OBJECT_BINDABLE_PROPERTY_WITH_ARGS(Timer, int, m_intervalMs, 0, &Timer::intervalBound)
    Q_OBJECT_COMPUTED_PROPERTY(Timer, bool, m_active, &Timer::eventRunning)
#else
    /// Whether the timer stops after one timeout: isSingleShot, setSingleShot. Default false.
    Q_PROPERTY(bool singleShot READ isSingleShot WRITE setSingleShot)
    /// The interval in whole milliseconds, rounded up: interval, setInterval. Default 0.
    Q_PROPERTY(int interval READ interval WRITE setInterval)
    /// Whether the timer runs: isActive.
    Q_PROPERTY(bool active READ isActive STORED false)
    /// The type last set, Qt::PreciseTimer until then: timerType, setTimerType.
    Q_PROPERTY(Qt::TimerType timerType READ timerType WRITE setTimerType)

    // Plain values that take the few calls Timer.cpp makes on the bindable ones; nothing binds
    // them, so there is nothing to notify.
    template <typename T> struct Plain {
        T stored;
        T value() const { return stored; }
        operator T() const { return stored; }
        Plain &operator=(T value)
        {
            stored = value;
            return *this;
        }
        void notify() {}
    };
    struct NoBinding {
        void notify() {}
    };
    Plain<Qt::TimerType> m_timerType{Qt::PreciseTimer};
    Plain<bool> m_singleShot{false};
    Plain<int> m_intervalMs{0};
    NoBinding m_active;
#endif
};

} // namespace mmtimer

// So that it crosses a queued connection and fits in a QVariant; the library registers it.
Q_DECLARE_METATYPE(mmtimer::TimerStatistics)
