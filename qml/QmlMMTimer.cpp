#include "QmlMMTimer.h"

#include <mmtimer/MMTimer.h>
#include <mmtimer/Timer.h>

#include <QPointer>
#include <QQmlInfo>
#include <QString>

#include <algorithm>
#include <chrono>
#include <exception>

namespace {

// What an interval of 0 or less runs at: what mmtimer::Timer's interval 0 runs at, so the two
// agree.
constexpr int kShortestPeriodMs = static_cast<int>(
    std::chrono::duration_cast<std::chrono::milliseconds>(mmtimer::Timer::kZeroPeriod).count());
static_assert(kShortestPeriodMs >= 1);

// A TMMTimer that has not started: made under an owner in design state, where writes only
// store, then handed to its real owner. A TMMTimer made any other way starts at once.
TMMTimer *makeStoppedTimer(QObject *owner)
{
    platform::TComponent designer(nullptr);
    designer.SetDesigning(true);
    auto *timer = new TMMTimer(&designer);
    timer->SetEnabled(false);
    timer->SetDesigning(false);
    timer->setParent(owner);
    return timer;
}

} // namespace

QmlMMTimer::QmlMMTimer(QObject *parent)
    : QObject(parent)
    , m_timer(makeStoppedTimer(this))
{
    connect(m_timer, &TMMTimer::timeout, this, &QmlMMTimer::onTimeout);
}

// The event is stopped here, while this object is whole, rather than in ~QObject; the
// component's destructor never throws.
QmlMMTimer::~QmlMMTimer()
{
    delete m_timer;
}

void QmlMMTimer::setInterval(int interval)
{
    if (interval == m_interval)
        return;
    m_interval = interval;
    if (m_running && m_complete)
        restartTiming();
    emit intervalChanged();
}

void QmlMMTimer::setLead(int lead)
{
    lead = std::clamp(lead, 0, static_cast<int>(TMMTimer::MaxLead));
    if (lead == m_lead)
        return;
    m_lead = lead;
    if (m_running && m_complete)
        restartTiming();
    emit leadChanged();
}

void QmlMMTimer::setRunning(bool running)
{
    if (running == m_running)
        return;
    ++m_run;
    if (!running) {
        m_running = false;
        if (m_complete)
            disarm();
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
    if (repeat == m_repeat)
        return;
    m_repeat = repeat;
    if (m_running && m_complete)
        restartTiming();
    emit repeatChanged();
}

void QmlMMTimer::setTriggeredOnStart(bool triggeredOnStart)
{
    if (triggeredOnStart == m_triggeredOnStart)
        return;
    m_triggeredOnStart = triggeredOnStart;
    if (m_running && m_complete)
        restartTiming();
    emit triggeredOnStartChanged();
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
    setRunning(true);
}

void QmlMMTimer::stop()
{
    setRunning(false);
}

void QmlMMTimer::restart()
{
    setRunning(false);
    setRunning(true);
}

// Starts the service's event at the current interval; false, after a warning, when the service
// fails.
bool QmlMMTimer::arm()
{
    const std::chrono::milliseconds period(std::max(m_interval, kShortestPeriodMs));
    try {
        m_timer->SetInterval(period); // stopped, so these only store
        m_timer->SetLead(static_cast<TMMTimer::Cardinal>(m_lead));
        m_timer->SetEnabled(true);
        return true;
    } catch (...) {
        reportFailure("could not start, so it is not running");
        return false;
    }
}

// Stops the event; once this returns, none of its ticks triggers. A failure is reported; the
// event may then go on, but its ticks are ignored while running is false.
void QmlMMTimer::disarm()
{
    if (!m_timer->Enabled())
        return;
    try {
        m_timer->SetEnabled(false);
    } catch (...) {
        reportFailure("could not stop its event, whose ticks are now ignored");
    }
}

// A property changed while running: the timing starts again from now, as QML's Timer does.
void QmlMMTimer::restartTiming()
{
    disarm();
    if (arm())
        return;
    ++m_run;
    m_running = false;
    emit runningChanged();
}

bool QmlMMTimer::begin()
{
    if (!arm())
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

void QmlMMTimer::onTimeout()
{
    if (m_running) // otherwise a stop failed and the event goes on: its ticks are not ours
        trigger(m_timer->Expirations(), false);
}

void QmlMMTimer::trigger(int expirations, bool onStart)
{
    if (!m_repeat && !onStart) {
        // The last trigger: the event stops before the handler runs, so nothing the handler
        // does (an event loop of its own) can trigger this run again.
        ++m_run;
        m_running = false;
        m_runningChangeOwed = true;
        disarm();
    }
    const QPointer<QmlMMTimer> self(this);
    const int outer = m_expirations; // of a call this one is nested in
    const auto finish = [this, outer] {
        setExpirations(outer);
        if (m_runningChangeOwed) {
            m_runningChangeOwed = false;
            emit runningChanged();
        }
    };
    setExpirations(expirations);
    try {
        emit triggered();
    } catch (...) {
        // A C++ slot raised; the component reports it. Exceptions in JavaScript handlers never
        // get here: the QML engine reports them itself.
        if (self)
            finish();
        throw;
    }
    if (self)
        finish();
}

void QmlMMTimer::setExpirations(int expirations)
{
    if (expirations == m_expirations)
        return;
    m_expirations = expirations;
    emit expirationsChanged();
}

// Call from inside a catch block. The warning names the object and where QML made it.
void QmlMMTimer::reportFailure(const char *what)
{
    QString error = QStringLiteral("unknown error");
    try {
        throw;
    } catch (const platform::Exception &e) {
        error = QStringLiteral("%1: %2").arg(QLatin1StringView(e.ClassName()),
                                             QString::fromStdString(e.Message()));
    } catch (const std::exception &e) {
        error = QString::fromUtf8(e.what());
    } catch (...) {
    }
    qmlWarning(this) << qUtf8Printable(
        QStringLiteral("%1: %2").arg(QLatin1StringView(what), error));
}
