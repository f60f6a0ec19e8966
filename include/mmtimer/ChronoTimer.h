/// \file
/// mmtimer::ChronoTimer, QChronoTimer's API on the timer service. Public; Qt 6 only.

/// \class mmtimer::ChronoTimer ChronoTimer.h <mmtimer/ChronoTimer.h>
/// mmtimer::ChronoTimer: Qt 6.8's QChronoTimer API (intervals in nanoseconds, bindable
/// properties, no static singleShot()) on the timer mmtimer::Timer runs, so a QChronoTimer
/// program gets ticks on time by changing one word.
///
/// Contract: it is an mmtimer::Timer under another API. Everything mmtimer::Timer's contract
/// says holds for it: threads (it belongs to its thread and follows QObject::moveToThread; start
/// and stop it there), the schedule (tick k is due at start + k * interval, to the nanosecond,
/// so 20,833,333 ns never drifts), the missed-tick policies, stops (once stop() has returned no
/// timeout of that run comes), raising slots, lateness and statistics, failures (warnings,
/// never exceptions) and accuracy (each Qt::TimerType as mmtimer::Timer's). Where that contract and
/// this one say nothing, it behaves as QChronoTimer.
/// - Interval: interval() reads back what was set, to the nanosecond, by setInterval() or a
///   binding; setting it, by either, restarts a running timer, as QChronoTimer's does. What
///   runs is mmtimer::Timer's period for it: 0 runs every kZeroPeriod (1 ms), one below
///   kMinPeriod at kMinPeriod; one beyond kMaxPeriod (INT_MAX ms, about 24.8 days) warns and runs
///   at kMaxPeriod. A negative one is kept, as QChronoTimer keeps it: start() (and so a set while
///   running, which restarts) warns and leaves the timer inactive, as QChronoTimer's start fails.
/// - remainingTime(): until the next timeout, in nanoseconds; nanoseconds::min() when inactive,
///   as QChronoTimer's.
/// - id() (built with Qt 6.8 or later): the service's identifier of the running event as a
///   Qt::TimerId, Qt::TimerId::Invalid when inactive; a restart gives a new one, as
///   QChronoTimer's does.
/// - Writes: every setter, start() and stop() called from another thread than the timer's warn
///   "mmtimer::ChronoTimer::<method>: called from another thread than the timer's; the write is
///   ignored" and change nothing, the interval included; a MissedTickPolicy outside the enum
///   warns and is refused the same way, as mmtimer::Timer's writers do.
/// - Other warnings (an interval out of range, a refused start) name mmtimer::Timer, the timer
///   beneath it, and its calls (start, setInterval).
/// - Where it differs from QChronoTimer: interval 0 (above; QChronoTimer's times out whenever
///   the event loop is idle); intervals run up to kMaxPeriod, not QChronoTimer's 292 years;
///   timerType() reads Qt::PreciseTimer until set (QChronoTimer's reads Qt::CoarseTimer), and a
///   coarse timer is never early (QChronoTimer's may be 5 % early); id() is the timer's event
///   identifier, not a QObject timer id;
///   a timer does not fire while its thread runs no event loop, but its ticks are counted; its
///   statistics() count every call, whether or not a slot was connected.
/// - In addition, as mmtimer::Timer has them: expirations(), dueTime(), lateness() and
///   tickIndex() during a call; the missed-tick policy (setMissedTickPolicy(), setBurstLimit(),
///   setDropTolerance(), ticksMissed()); statistics(); setLead(). mmtimer::Timer's page says
///   each exactly.
/// - Qt versions: built with every Qt 6 (6.2 and later); id() only with Qt 6.8 and later, where
///   Qt::TimerId exists. Qt 5 has no bindable properties: with Qt 5.15 (MMTIMER_HAS_BINDABLE 0)
///   the library has no ChronoTimer, and this header declares nothing but mmtimer::Timer.
#pragma once

#include <mmtimer/Timer.h>

#if MMTIMER_HAS_BINDABLE

#include <QObject>
#include <QProperty>

#include <chrono>
#include <utility>

namespace mmtimer {

class MMTIMER_EXPORT ChronoTimer : public QObject {
    Q_OBJECT
    /// Whether the timer stops after one timeout: isSingleShot, setSingleShot. Default false.
    Q_PROPERTY(bool singleShot READ isSingleShot WRITE setSingleShot BINDABLE bindableSingleShot
                   FINAL)
    /// The interval as set, in nanoseconds: interval, setInterval. Default 0 ns.
    Q_PROPERTY(std::chrono::nanoseconds interval READ interval WRITE setInterval BINDABLE
                   bindableInterval FINAL)
    /// Until the next timeout, in nanoseconds; nanoseconds::min() when inactive: remainingTime.
    Q_PROPERTY(std::chrono::nanoseconds remainingTime READ remainingTime FINAL)
    /// The type last set, Qt::PreciseTimer until then: timerType, setTimerType.
    Q_PROPERTY(Qt::TimerType timerType READ timerType WRITE setTimerType BINDABLE
                   bindableTimerType FINAL)
    /// Whether the timer runs: isActive.
    Q_PROPERTY(bool active READ isActive STORED false BINDABLE bindableActive FINAL)

public:
    /// What becomes of ticks the timer's thread could not take on time (mmtimer::Timer's).
    using MissedTickPolicy = Timer::MissedTickPolicy;

    /// The shortest period the timer runs at.
    static constexpr std::chrono::nanoseconds kMinPeriod = Timer::kMinPeriod;
    /// The longest interval: INT_MAX ms.
    static constexpr std::chrono::nanoseconds kMaxPeriod = Timer::kMaxPeriod;
    /// What an interval of 0 runs at.
    static constexpr std::chrono::nanoseconds kZeroPeriod = Timer::kZeroPeriod;

    /// Stopped, interval 0, not single-shot.
    explicit ChronoTimer(QObject *parent = nullptr);
    /// Stopped, with the interval nsec.
    explicit ChronoTimer(std::chrono::nanoseconds nsec, QObject *parent = nullptr);
    /// Stops the timer, from any thread.
    ~ChronoTimer() override;

    ChronoTimer(const ChronoTimer &) = delete;
    ChronoTimer &operator=(const ChronoTimer &) = delete;

    /// Whether the timer runs.
    bool isActive() const;
    /// The active property, for bindings: read-only.
    QBindable<bool> bindableActive();
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0) || defined(DOXYGEN_RUNNING)
    /// The service's identifier of the running event, or Qt::TimerId::Invalid when inactive.
    /// Qt 6.8 and later.
    Qt::TimerId id() const { return m_timer->id(); }
#endif

    /// To the nanosecond; while active, restarts the timer, as QChronoTimer does.
    void setInterval(std::chrono::nanoseconds nsec);
    /// The interval as set.
    std::chrono::nanoseconds interval() const;
    /// The interval property, for bindings; a change restarts a running timer.
    QBindable<std::chrono::nanoseconds> bindableInterval();

    /// Until the next timeout; nanoseconds::min() when inactive.
    std::chrono::nanoseconds remainingTime() const;

    /// Stored and read back, as QChronoTimer's; each type runs as mmtimer::Timer's does.
    void setTimerType(Qt::TimerType type);
    /// The type last set; Qt::PreciseTimer until then.
    Qt::TimerType timerType() const;
    /// The timerType property, for bindings.
    QBindable<Qt::TimerType> bindableTimerType();

    /// A single-shot timer stops at its next timeout, and is inactive before timeout() is emitted.
    void setSingleShot(bool singleShot);
    /// Whether the timer is single-shot.
    bool isSingleShot() const;
    /// The singleShot property, for bindings.
    QBindable<bool> bindableSingleShot();

    /// Connects timeout() as QObject::connect() would, with these arguments after the signal: a
    /// functor; a context object and a functor or member, with an optional connection type.
    template <typename... Args> QMetaObject::Connection callOnTimeout(Args &&...args)
    {
        return connect(this, &ChronoTimer::timeout, std::forward<Args>(args)...);
    }

    /// \name What mmtimer::Timer adds
    /// Each as mmtimer::Timer's member of the same name.
    /// @{

    /// During a timeout() slot: the ticks this call stands for. Outside a call: 0.
    qint64 expirations() const;
    /// During a timeout() slot: the due time of the latest tick the call stands for.
    std::chrono::steady_clock::time_point dueTime() const;
    /// During a timeout() slot: when the slot started minus dueTime(), signed. Outside: 0.
    std::chrono::nanoseconds lateness() const;
    /// During a timeout() slot: the index of the latest tick the call stands for. Outside: -1.
    qint64 tickIndex() const;
    /// From the next tick on. Merge until set.
    void setMissedTickPolicy(MissedTickPolicy policy);
    /// The policy as set.
    MissedTickPolicy missedTickPolicy() const;
    /// Burst's longest row of calls (less than 1 is taken as 1).
    void setBurstLimit(int limit);
    /// Burst's longest row of calls.
    int burstLimit() const;
    /// DropLate's tolerance (negative is taken as 0).
    void setDropTolerance(std::chrono::nanoseconds tolerance);
    /// DropLate's tolerance.
    std::chrono::nanoseconds dropTolerance() const;
    /// Since the start or the last resetStatistics().
    TimerStatistics statistics() const;
    /// Forgets the statistics kept so far.
    void resetStatistics();
    /// How early each tick is handed over at most (0, the default, never spins); while active,
    /// restarts the timer.
    void setLead(std::chrono::microseconds lead);
    /// The lead as set, clamped to Timer::kMaxLead.
    std::chrono::microseconds lead() const;
    /// @}

public slots:
    /// Starts the timer, or restarts it when active.
    void start();
    /// Stops the timer; from then on no timeout of this run comes, even one already queued.
    void stop();

signals:
    /// Once per call (a call stands for expirations() ticks), on the timer's thread.
    void timeout(QPrivateSignal);
    /// count ticks were counted as missed, as mmtimer::Timer::ticksMissed() says.
    void ticksMissed(qint64 count, QPrivateSignal);

private:
    // QChronoTimer hides them: its timer is not a QObject timer, nor is this one.
    int startTimer(std::chrono::nanoseconds) = delete;
    void killTimer(int) = delete;

    void intervalBound();
    bool onOwnThread(const char *method) const;

    Timer *m_timer; // a child: it moves, and is destroyed, with this object
    bool m_settingInterval = false;
    Q_OBJECT_BINDABLE_PROPERTY_WITH_ARGS(ChronoTimer, std::chrono::nanoseconds, m_interval,
                                         std::chrono::nanoseconds(0), &ChronoTimer::intervalBound)
};

} // namespace mmtimer

#endif // MMTIMER_HAS_BINDABLE
