// QmlMMTimer: the MMTimer QML type, QML's Timer on an mmtimer::Timer, as QML's Timer stands on a
// QTimer, so a QML program gets the component's timing by changing one word. Public (the C++ side
// of the MMTimer QML module).
//
// It follows the rules of QML's Timer: interval (ms, default 1000), running, repeat and
// triggeredOnStart (all false by default), triggered(), start(), stop() and restart(); running
// set while the object is being built takes effect when it is complete; a property changed while
// running restarts the timing; a timer that does not repeat triggers once and then reads
// running false; every property notifies only a real change. On top of that, expirations says,
// during a triggered() handler, how many of the service's ticks the call stands for, and lead
// (microseconds, default 0) hands each tick to the GUI thread at most that much early, to be
// waited out in a spin and triggered at its due time (mmtimer::Timer::setLead).
//
//
// Beyond QML's Timer, as mmtimer::Timer has them (its contract, in Timer.h, says each exactly):
// missedTickPolicy (MMTimer.Merge, the default, Burst, DropLate or Slip), with burstLimit
// (default 16) and dropTolerance (microseconds, default 1000); during a triggered() handler,
// lateness (microseconds, the handler's start minus the tick's due time) and tickIndex (the
// tick's index since the start, -1 outside a handler); ticksMissed(count) for the ticks the policy
// dropped or a stall passed over; and statistics since the start or resetStatistics():
// callCount, tickCount, missedCount and latenessP50, latenessP99 and latenessMax (microseconds),
// which notify once after each triggered() handler, after ticksMissed() and on a reset.
//
// Every writer (each property's, start(), stop(), restart(), resetStatistics()) runs on the
// thread the object belongs to; from another one it warns, naming MMTimer and the writer, and
// changes nothing, as mmtimer::Timer's contract says.
//
// Where it departs from QML's Timer:
// - An interval of 0 or less runs at 1 ms, as mmtimer::Timer's interval 0 does; any other runs
//   at its length, up to INT_MAX ms (about 24.8 days). interval reads back what was written.
// - A start the service refuses is reported as a QML warning naming the call that failed, and
//   leaves running false; nothing raises. A failure while stopping is a warning too: the timer
//   is stopped all the same.
// - Ticks that the GUI thread could not handle in time are merged into one triggered() call,
//   never queued up (unless missedTickPolicy says otherwise); expirations counts them.
//
// Beyond QML's Timer: clock (MMTimer.SteadyClock, the default, or MMTimer.BootTimeClock) is the
// clock the schedule is on, as mmtimer::Timer's clock; resumed(slept) says, while running, that
// the machine slept for slept milliseconds; afterResume reads true during the triggered() that
// stands for ticks owed over a sleep.
#pragma once

#include <mmtimer/Export.h>

#include <QObject>
#include <QQmlParserStatus>
#include <QtQml/qqmlregistration.h>

namespace mmtimer {
class Timer;
}

class MMTIMER_QML_EXPORT QmlMMTimer : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_NAMED_ELEMENT(MMTimer)
    Q_PROPERTY(int interval READ interval WRITE setInterval NOTIFY intervalChanged FINAL)
    Q_PROPERTY(bool running READ isRunning WRITE setRunning NOTIFY runningChanged FINAL)
    Q_PROPERTY(bool repeat READ isRepeating WRITE setRepeating NOTIFY repeatChanged FINAL)
    Q_PROPERTY(bool triggeredOnStart READ triggeredOnStart WRITE setTriggeredOnStart NOTIFY
                   triggeredOnStartChanged FINAL)
    Q_PROPERTY(int lead READ lead WRITE setLead NOTIFY leadChanged FINAL)
    Q_PROPERTY(double expirations READ expirations NOTIFY expirationsChanged FINAL)
    Q_PROPERTY(MissedTickPolicy missedTickPolicy READ missedTickPolicy WRITE setMissedTickPolicy
                   NOTIFY missedTickPolicyChanged FINAL)
    Q_PROPERTY(int burstLimit READ burstLimit WRITE setBurstLimit NOTIFY burstLimitChanged FINAL)
    Q_PROPERTY(int dropTolerance READ dropTolerance WRITE setDropTolerance NOTIFY
                   dropToleranceChanged FINAL)
    Q_PROPERTY(double lateness READ lateness NOTIFY tickChanged FINAL)
    Q_PROPERTY(double tickIndex READ tickIndex NOTIFY tickChanged FINAL)
    Q_PROPERTY(bool statisticsEnabled READ statisticsEnabled WRITE setStatisticsEnabled NOTIFY
                   statisticsEnabledChanged FINAL)
    Q_PROPERTY(double callCount READ callCount NOTIFY statisticsChanged FINAL)
    Q_PROPERTY(double tickCount READ tickCount NOTIFY statisticsChanged FINAL)
    Q_PROPERTY(double missedCount READ missedCount NOTIFY statisticsChanged FINAL)
    Q_PROPERTY(double latenessP50 READ latenessP50 NOTIFY statisticsChanged FINAL)
    Q_PROPERTY(double latenessP99 READ latenessP99 NOTIFY statisticsChanged FINAL)
    Q_PROPERTY(double latenessMax READ latenessMax NOTIFY statisticsChanged FINAL)
    Q_PROPERTY(Clock clock READ clock WRITE setClock NOTIFY clockChanged FINAL)
    Q_PROPERTY(bool afterResume READ afterResume NOTIFY expirationsChanged FINAL)
    // The object this one is declared in, as QML's Timer reads it: Item { MMTimer { running:
    // parent.visible } }.
    Q_PROPERTY(QObject *parent READ parent CONSTANT FINAL)
    Q_CLASSINFO("ParentProperty", "parent")

public:
    // mmtimer::Timer::MissedTickPolicy, value for value. Both enums are of a fixed type, so
    // that any number QML writes is a well-defined value, which the writer refuses when it is
    // none of theirs.
    enum MissedTickPolicy : int { Merge, Burst, DropLate, Slip };
    Q_ENUM(MissedTickPolicy)
    // mmtimer::Timer::ClockType's values, under the names QML reads: MMTimer.SteadyClock.
    enum Clock : int { SteadyClock, BootTimeClock };
    Q_ENUM(Clock)

    explicit QmlMMTimer(QObject *parent = nullptr);
    ~QmlMMTimer() override;

    int interval() const { return m_interval; }
    void setInterval(int interval);
    bool isRunning() const { return m_running; }
    void setRunning(bool running);
    bool isRepeating() const { return m_repeat; }
    void setRepeating(bool repeat);
    bool triggeredOnStart() const { return m_triggeredOnStart; }
    void setTriggeredOnStart(bool triggeredOnStart);
    // Microseconds, 0 to 1000; values outside are clamped.
    int lead() const { return m_lead; }
    void setLead(int lead);
    // During a triggered() handler: the service ticks the call stands for, 1 when the GUI thread
    // kept up, more when ticks were merged, 0 for the trigger on start. Otherwise 0.
    double expirations() const { return static_cast<double>(m_expirations); }
    MissedTickPolicy missedTickPolicy() const;
    void setMissedTickPolicy(MissedTickPolicy policy);
    int burstLimit() const;
    void setBurstLimit(int limit);
    // Microseconds, 0 or more.
    int dropTolerance() const;
    void setDropTolerance(int tolerance);
    // During a triggered() handler (microseconds; the tick's index): otherwise 0 and -1, and
    // 0 and -1 for the trigger on start.
    double lateness() const { return m_lateness; }
    double tickIndex() const { return m_tickIndex; }
    bool statisticsEnabled() const;
    void setStatisticsEnabled(bool enabled);
    // Counts, and lateness in microseconds (mmtimer::Timer::statistics()).
    double callCount() const;
    double tickCount() const;
    double missedCount() const;
    double latenessP50() const;
    double latenessP99() const;
    double latenessMax() const;
    Clock clock() const { return m_clock; }
    void setClock(Clock clock);
    bool afterResume() const;

    void classBegin() override;
    void componentComplete() override;

public slots:
    void start();
    void stop();
    void restart();
    void resetStatistics();

signals:
    void triggered();
    void intervalChanged();
    void runningChanged();
    void repeatChanged();
    void triggeredOnStartChanged();
    void leadChanged();
    void expirationsChanged();
    void ticksMissed(double count);
    void missedTickPolicyChanged();
    void burstLimitChanged();
    void dropToleranceChanged();
    void tickChanged();
    void statisticsEnabledChanged();
    void statisticsChanged();
    void clockChanged();
    // The machine slept for slept ms while the timer was running.
    void resumed(double slept);

private:
    bool begin();
    void restarted();
    void onTimeout();
    void trigger(qint64 expirations, bool onStart);
    void setCall(qint64 expirations, double lateness, double tickIndex);
    void onMissed(qint64 count);
    void reportFailure(const char *method, const QString &what);
    bool onOwnThread(const char *method) const;

    // A child, active exactly while running is true and the object is complete (a timer that
    // does not repeat is single-shot: it stops itself before its trigger).
    mmtimer::Timer *m_timer;
    int m_interval = 1000;
    int m_lead = 0;
    bool m_running = false;
    bool m_repeat = false;
    bool m_triggeredOnStart = false;
    bool m_complete = true; // false between classBegin() and componentComplete()
    // A timer that does not repeat reads running false inside its last triggered() handler;
    // the runningChanged() for that follows the handler, unless the handler started it again.
    bool m_runningChangeOwed = false;
    qint64 m_expirations = 0;
    double m_lateness = 0;
    double m_tickIndex = -1;
    Clock m_clock = SteadyClock;
    quint64 m_run = 0; // counts starts and stops, so a trigger on start of an older run is dropped
};
