#include "QmlMMTimer.h"

#include <mmtimer/Timer.h>
#include <mmtimer/Timer_p.h>
#include <mmtimer/WriteRules_p.h>

#include <QPointer>
#include <QQmlInfo>
#include <QString>

#include <algorithm>
#include <chrono>

namespace {

constexpr char kWho[] = "MMTimer";
constexpr int kMaxLeadUs = static_cast<int>(mmtimer::Timer::kMaxLead.count());

using Policy = mmtimer::Timer::MissedTickPolicy;
static_assert(int(QmlMMTimer::Merge) == int(Policy::Merge) &&
              int(QmlMMTimer::Burst) == int(Policy::Burst) &&
              int(QmlMMTimer::DropLate) == int(Policy::DropLate) &&
              int(QmlMMTimer::Slip) == int(Policy::Slip));

double microseconds(std::chrono::nanoseconds value)
{
    return static_cast<double>(value.count()) / 1000.0;
}

} // namespace

QmlMMTimer::QmlMMTimer(QObject *parent)
    : QObject(parent)
    , m_timer(new mmtimer::Timer(this))
{
    m_timer->setInterval(m_interval);
    m_timer->setSingleShot(!m_repeat);
    // The service's failures become this object's QML warnings, which say where QML made it,
    // instead of the timer's C++ ones: one warning per failure.
    mmtimer::detail::setFailureHandler(
        *m_timer, [this](const char *method, const QString &what) { reportFailure(method, what); });
    connect(m_timer, &mmtimer::Timer::timeout, this, &QmlMMTimer::onTimeout);
    connect(m_timer, &mmtimer::Timer::ticksMissed, this, &QmlMMTimer::onMissed);
    connect(m_timer, &mmtimer::Timer::missedTickPolicyChanged, this,
            &QmlMMTimer::missedTickPolicyChanged);
    connect(m_timer, &mmtimer::Timer::burstLimitChanged, this, &QmlMMTimer::burstLimitChanged);
    connect(m_timer, &mmtimer::Timer::dropToleranceChanged, this,
            &QmlMMTimer::dropToleranceChanged);
    connect(m_timer, &mmtimer::Timer::statisticsEnabledChanged, this,
            &QmlMMTimer::statisticsEnabledChanged);
    connect(m_timer, &mmtimer::Timer::resumed, this, [this](std::chrono::nanoseconds slept) {
        emit resumed(std::chrono::duration<double, std::milli>(slept).count());
    });
}

// The event is stopped here, while this object is whole, rather than in ~QObject: a failure to
// stop it is still reported as this object's.
QmlMMTimer::~QmlMMTimer()
{
    delete m_timer;
}

void QmlMMTimer::setInterval(int interval)
{
    if (!onOwnThread("setInterval"))
        return;
    if (interval == m_interval)
        return;
    m_interval = interval;
    // 0 or less runs at the timer's interval 0; a negative one would only add its warning. The
    // timer restarts when running.
    m_timer->setInterval(std::max(interval, 0));
    restarted();
    emit intervalChanged();
}

void QmlMMTimer::setLead(int lead)
{
    if (!onOwnThread("setLead"))
        return;
    lead = std::clamp(lead, 0, kMaxLeadUs);
    if (lead == m_lead)
        return;
    m_lead = lead;
    m_timer->setLead(std::chrono::microseconds(lead)); // restarts when running
    restarted();
    emit leadChanged();
}

void QmlMMTimer::setClock(Clock clock)
{
    if (!onOwnThread("setClock") || !mmtimer::detail::isKnownValue(clock, kWho, "setClock") ||
        clock == m_clock)
        return;
    m_clock = clock;
    m_timer->setClock(clock == BootTimeClock ? mmtimer::Timer::BootTimeClock
                                             : mmtimer::Timer::SteadyClock); // restarts
    restarted();
    emit clockChanged();
}

bool QmlMMTimer::afterResume() const
{
    return m_timer->afterResume();
}

void QmlMMTimer::setRunning(bool running)
{
    if (!onOwnThread("setRunning"))
        return;
    if (running == m_running)
        return;
    ++m_run;
    if (!running) {
        m_running = false;
        if (m_complete)
            m_timer->stop();
        emit runningChanged();
        return;
    }
    m_running = true;
    if (m_complete && !begin()) {
        m_running = false; // as it was: nothing to notify
        return;
    }
    // Started again from the handler of its last trigger: it has read false in between, but
    // those who watch it have not been told, and need not be.
    if (m_runningChangeOwed)
        m_runningChangeOwed = false;
    else
        emit runningChanged();
}

void QmlMMTimer::setRepeating(bool repeat)
{
    if (!onOwnThread("setRepeating"))
        return;
    if (repeat == m_repeat)
        return;
    m_repeat = repeat;
    m_timer->setSingleShot(!repeat);
    if (m_running && m_complete) {
        m_timer->start(); // restarts: the timing starts again from now
        restarted();
    }
    emit repeatChanged();
}

void QmlMMTimer::setTriggeredOnStart(bool triggeredOnStart)
{
    if (!onOwnThread("setTriggeredOnStart"))
        return;
    if (triggeredOnStart == m_triggeredOnStart)
        return;
    m_triggeredOnStart = triggeredOnStart;
    if (m_running && m_complete) {
        m_timer->start(); // restarts: the timing starts again from now
        restarted();
    }
    emit triggeredOnStartChanged();
}

QmlMMTimer::MissedTickPolicy QmlMMTimer::missedTickPolicy() const
{
    return static_cast<MissedTickPolicy>(m_timer->missedTickPolicy());
}

void QmlMMTimer::setMissedTickPolicy(MissedTickPolicy policy)
{
    if (!onOwnThread("setMissedTickPolicy") ||
        !mmtimer::detail::isKnownValue(policy, kWho, "setMissedTickPolicy"))
        return;
    m_timer->setMissedTickPolicy(static_cast<Policy>(policy));
}

int QmlMMTimer::burstLimit() const
{
    return m_timer->burstLimit();
}

void QmlMMTimer::setBurstLimit(int limit)
{
    if (!onOwnThread("setBurstLimit"))
        return;
    m_timer->setBurstLimit(limit);
}

int QmlMMTimer::dropTolerance() const
{
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::microseconds>(m_timer->dropTolerance()).count());
}

void QmlMMTimer::setDropTolerance(int tolerance)
{
    if (!onOwnThread("setDropTolerance"))
        return;
    m_timer->setDropTolerance(std::chrono::microseconds(tolerance));
}

bool QmlMMTimer::statisticsEnabled() const
{
    return m_timer->statisticsEnabled();
}

void QmlMMTimer::setStatisticsEnabled(bool enabled)
{
    if (!onOwnThread("setStatisticsEnabled"))
        return;
    m_timer->setStatisticsEnabled(enabled);
}

double QmlMMTimer::callCount() const
{
    return static_cast<double>(m_timer->statistics().calls);
}

double QmlMMTimer::tickCount() const
{
    return static_cast<double>(m_timer->statistics().ticks);
}

double QmlMMTimer::missedCount() const
{
    return static_cast<double>(m_timer->statistics().missed);
}

double QmlMMTimer::latenessP50() const
{
    return microseconds(m_timer->statistics().latenessP50);
}

double QmlMMTimer::latenessP99() const
{
    return microseconds(m_timer->statistics().latenessP99);
}

double QmlMMTimer::latenessMax() const
{
    return microseconds(m_timer->statistics().latenessMax);
}

void QmlMMTimer::resetStatistics()
{
    if (!onOwnThread("resetStatistics"))
        return;
    m_timer->resetStatistics();
    emit statisticsChanged();
}

// Its receivers may stop or destroy this object; the timer touches nothing after it.
void QmlMMTimer::onMissed(qint64 count)
{
    const QPointer<QmlMMTimer> self(this);
    if (!m_repeat && m_running && !m_timer->isActive()) {
        // The run's one tick was dropped: it ends without a trigger.
        ++m_run;
        m_running = false;
        emit runningChanged();
        if (!self)
            return;
    }
    emit ticksMissed(static_cast<double>(count));
    if (self)
        emit statisticsChanged();
}

void QmlMMTimer::classBegin()
{
    m_complete = false;
}

// running: true written while the object was being built starts it only now, when interval,
// repeat and triggeredOnStart have their values.
void QmlMMTimer::componentComplete()
{
    m_complete = true;
    if (m_running && !begin()) {
        m_running = false;
        emit runningChanged();
    }
}

void QmlMMTimer::start()
{
    if (!onOwnThread("start"))
        return;
    setRunning(true);
}

void QmlMMTimer::stop()
{
    if (!onOwnThread("stop"))
        return;
    setRunning(false);
}

void QmlMMTimer::restart()
{
    if (!onOwnThread("restart"))
        return;
    setRunning(false);
    setRunning(true);
}

// After a property written while running restarted the timer, as QML's Timer restarts its
// timing: a restart the service refused (reported already) leaves running false.
void QmlMMTimer::restarted()
{
    if (!m_running || !m_complete || m_timer->isActive())
        return;
    ++m_run;
    m_running = false;
    emit runningChanged();
}

// Starts the timer; false when the service refused (reported already).
bool QmlMMTimer::begin()
{
    m_timer->start();
    if (!m_timer->isActive())
        return false;
    if (m_triggeredOnStart) {
        // From the event loop, as QML's Timer does it: handlers see the start complete. A stop
        // or another start before it arrives makes it stale.
        QMetaObject::invokeMethod(
            this,
            [this, run = m_run] {
                if (m_running && run == m_run)
                    trigger(0, true);
            },
            Qt::QueuedConnection);
    }
    return true;
}

// The timer emits nothing once stopped, even for ticks already queued, so a timeout is always
// of the current run.
void QmlMMTimer::onTimeout()
{
    trigger(m_timer->expirations(), false);
}

void QmlMMTimer::trigger(qint64 expirations, bool onStart)
{
    if (!m_repeat && !onStart) {
        // The last trigger. The timer, single-shot, stopped before it emitted, so nothing the
        // handler does (an event loop of its own) can trigger this run again.
        ++m_run;
        m_running = false;
        m_runningChangeOwed = true;
    }
    const QPointer<QmlMMTimer> self(this);
    // Of a call this one is nested in.
    const qint64 outer = m_expirations;
    const double outerLateness = m_lateness;
    const double outerIndex = m_tickIndex;
    const auto finish = [this, self, outer, outerLateness, outerIndex, onStart] {
        setCall(outer, outerLateness, outerIndex);
        if (self && m_runningChangeOwed) {
            m_runningChangeOwed = false;
            emit runningChanged();
        }
        if (self && !onStart)
            emit statisticsChanged();
    };
    if (onStart)
        setCall(expirations, 0, -1);
    else
        setCall(expirations, microseconds(m_timer->lateness()),
                static_cast<double>(m_timer->tickIndex()));
    try {
        emit triggered();
    } catch (...) {
        // A C++ slot raised; the timer reports it. Exceptions in JavaScript handlers never get
        // here: the QML engine reports them itself.
        if (self)
            finish();
        throw;
    }
    if (self)
        finish();
}

void QmlMMTimer::setCall(qint64 expirations, double lateness, double tickIndex)
{
    const QPointer<QmlMMTimer> self(this);
    if (expirations != m_expirations) {
        m_expirations = expirations;
        emit expirationsChanged();
    }
    if (self && (lateness != m_lateness || tickIndex != m_tickIndex)) {
        m_lateness = lateness;
        m_tickIndex = tickIndex;
        emit tickChanged();
    }
}

// From the timer, in the middle of its start or stop. The warning names this object and where
// QML made it.
void QmlMMTimer::reportFailure(const char *method, const QString &what)
{
    const QString message = qstrcmp(method, "start") == 0
                                ? QStringLiteral("could not start, so it is not running: %1")
                                : QStringLiteral("while stopping its event: %1");
    qmlWarning(this) << qUtf8Printable(message.arg(what));
    // A start refused outside the writers that restart it (Slip's new event, after a late call)
    // leaves the timer inactive: running follows once the timer is done with it.
    if (qstrcmp(method, "start") == 0)
        QMetaObject::invokeMethod(this, &QmlMMTimer::restarted, Qt::QueuedConnection);
}

bool QmlMMTimer::onOwnThread(const char *method) const
{
    return mmtimer::detail::onOwnerThread(this, kWho, method);
}
