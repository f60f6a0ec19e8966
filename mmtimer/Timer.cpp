#include <mmtimer/Timer.h>

#include <mmtimer/TickCore_p.h>
#include <mmtimer/Timer_p.h>

#include <QMetaMethod>
#include <QThread>

#include <algorithm>
#include <limits>

using namespace platform;
using mmtimer::detail::TickCore;
using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

namespace mmtimer {

namespace {

int ceilMilliseconds(nanoseconds value)
{
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(value).count();
    return static_cast<int>(std::min<long long>(ms, std::numeric_limits<int>::max()));
}

// A timer's failure handler (Timer_p.h), kept as a child so that it lives, and moves, with it.
class FailureHandlerHolder final : public QObject {
public:
    explicit FailureHandlerHolder(Timer *timer)
        : QObject(timer)
    {
    }
    detail::FailureHandler handler;
};

FailureHandlerHolder *failureHandlerOf(const Timer *timer)
{
    for (QObject *child : timer->children()) {
        if (auto *holder = dynamic_cast<FailureHandlerHolder *>(child))
            return holder;
    }
    return nullptr;
}

// A service call of a start or stop failed: the timer's handler takes it when it has one,
// otherwise the warning says it; tail ends the warning only.
void serviceFailed(const Timer *timer, const char *method, const QString &what,
                   const char *tail = "")
{
    if (const FailureHandlerHolder *holder = failureHandlerOf(timer)) {
        holder->handler(method, what);
        return;
    }
    qWarning("mmtimer::Timer::%s: %s%s", method, qUtf8Printable(what), tail);
}

constexpr char kNotActive[] = "; the timer is not active";

} // namespace

void detail::setFailureHandler(Timer &timer, FailureHandler handler)
{
    FailureHandlerHolder *holder = failureHandlerOf(&timer);
    if (!handler) {
        delete holder;
        return;
    }
    if (!holder)
        holder = new FailureHandlerHolder(&timer);
    holder->handler = std::move(handler);
}

Timer::Timer(QObject *parent)
    : QObject(parent)
{
    // Looked up once: it is asked on every tick.
    static const QMetaMethod timeoutSignal = QMetaMethod::fromSignal(&Timer::timeout);
    m_core = std::make_unique<TickCore>(
        this, [this] { return isSignalConnected(timeoutSignal); }, [this] { onTick(); });
}

Timer::~Timer()
{
    // From any thread: the service's calls are thread-safe, and an event left running would
    // outlive its window.
    stopEvent();
}

bool Timer::onOwnThread(const char *method) const
{
    if (QThread::currentThread() == thread())
        return true;
    qWarning("mmtimer::Timer::%s: Timers cannot be started or stopped from another thread", method);
    return false;
}

void Timer::start()
{
    if (!onOwnThread("start"))
        return;
    const bool wasActive = isActive();
    stopEvent();
    startEvent();
    if (isActive() != wasActive)
        m_active.notify();
}

void Timer::start(int msec)
{
    setInterval(msec);
    start();
}

void Timer::start(nanoseconds value)
{
    setInterval(value);
    start();
}

void Timer::stop()
{
    if (!onOwnThread("stop") || m_id == 0)
        return;
    stopEvent();
    m_active.notify();
}

void Timer::restartIfActive()
{
    if (m_id != 0)
        start();
}

void Timer::setInterval(int msec)
{
    setInterval(std::chrono::milliseconds(msec));
}

void Timer::setInterval(nanoseconds value)
{
    if (value < nanoseconds::zero()) {
        qWarning("mmtimer::Timer::setInterval: negative intervals are not supported; using 0");
        value = nanoseconds::zero();
    } else if (value > kMaxPeriod) {
        qWarning("mmtimer::Timer::setInterval: intervals longer than %d ms are not supported; "
                 "using that",
                 std::numeric_limits<int>::max());
        value = kMaxPeriod;
    }
    m_interval = value;
    // Through the bindable (Qt 6), which drops a binding as QTimer's setter does;
    // intervalBound() below knows the nanoseconds are already set.
    m_settingInterval = true;
    m_intervalMs = ceilMilliseconds(value);
    m_settingInterval = false;
    restartIfActive();
}

// A binding (or the setter) changed the milliseconds: they are the interval now. Qt 6 only;
// with Qt 5 nothing binds them.
void Timer::intervalBound()
{
    if (m_settingInterval)
        return;
    m_interval = std::chrono::milliseconds(std::max(0, m_intervalMs.value()));
    restartIfActive();
}

int Timer::interval() const
{
    return m_intervalMs.value();
}

nanoseconds Timer::intervalAsNanoseconds() const
{
    // A binding evaluated lazily may have moved the milliseconds since the last set.
    const int ms = m_intervalMs.value();
    return ms == ceilMilliseconds(m_interval) ? m_interval : std::chrono::milliseconds(ms);
}

void Timer::setSingleShot(bool singleShot)
{
    m_singleShot = singleShot;
}

bool Timer::isSingleShot() const
{
    return m_singleShot;
}

void Timer::setTimerType(Qt::TimerType type)
{
    m_timerType = type;
}

Qt::TimerType Timer::timerType() const
{
    return m_timerType;
}

#if MMTIMER_HAS_BINDABLE
QBindable<bool> Timer::bindableSingleShot()
{
    return &m_singleShot;
}

QBindable<int> Timer::bindableInterval()
{
    return &m_intervalMs;
}

QBindable<bool> Timer::bindableActive()
{
    return &m_active;
}

QBindable<Qt::TimerType> Timer::bindableTimerType()
{
    return &m_timerType;
}
#endif

void Timer::setLead(std::chrono::microseconds lead)
{
    m_lead = std::clamp(lead, std::chrono::microseconds::zero(), kMaxLead);
    restartIfActive();
}

int Timer::expirations() const
{
    return m_core->expirations();
}

Clock::time_point Timer::dueTime() const
{
    return m_core->dueTime();
}

nanoseconds Timer::remainingTimeAsNanoseconds() const
{
    if (m_id == 0)
        return nanoseconds::min();
    const Clock::time_point now = Clock::now();
    if (now < m_firstDue)
        return m_firstDue - now;
    return m_period - (now - m_firstDue) % m_period;
}

int Timer::remainingTime() const
{
    return m_id == 0 ? -1 : ceilMilliseconds(remainingTimeAsNanoseconds());
}

bool Timer::startEvent()
{
    m_core->checkEventLoop("mmtimer::Timer");
    TimerService &service = currentTimerService();
    const nanoseconds interval = intervalAsNanoseconds();
    const nanoseconds period = interval == nanoseconds::zero()
                                   ? kZeroPeriod
                                   : std::clamp(interval, kMinPeriod, kMaxPeriod);
    TIMECAPS caps{};
    if (const MMRESULT result = service.timeGetDevCaps(&caps, sizeof caps)) {
        serviceFailed(this, "start", QStringLiteral("timeGetDevCaps failed (%1)").arg(result),
                      kNotActive);
        return false;
    }
    // The resolution in whole milliseconds, the finest the service has for short periods.
    const auto whole = std::chrono::floor<std::chrono::milliseconds>(period).count();
    const UINT resolution = std::clamp(static_cast<UINT>(whole), caps.wPeriodMin, caps.wPeriodMax);
    if (const MMRESULT result = service.timeBeginPeriod(resolution)) {
        serviceFailed(this, "start",
                      QStringLiteral("timeBeginPeriod(%1) failed (%2)").arg(resolution).arg(result),
                      kNotActive);
        return false;
    }
    // Half the period at most: the spin may take that share of the thread, no more.
    const nanoseconds lead = std::min<nanoseconds>(m_lead, period / 2);
    m_core->setLead(lead);
    const Clock::time_point firstDue = Clock::now() + period;
    const UINT id =
        service.timeSetEventNs(period, firstDue, TickCore::Callback, m_core->user(), lead);
    if (id == 0) {
        service.timeEndPeriod(resolution);
        serviceFailed(this, "start", QStringLiteral("timeSetEventNs failed"), kNotActive);
        return false;
    }
    m_core->started(service, id);
    m_id = id;
    m_resolution = resolution;
    m_period = period;
    m_firstDue = firstDue;
    return true;
}

void Timer::stopEvent()
{
    if (m_id == 0)
        return;
    TimerService &service = currentTimerService();
    // Once the kill has returned no callback of the event runs, so what it queued is stale.
    if (const MMRESULT result = service.timeKillEvent(m_id))
        serviceFailed(this, "stop",
                      QStringLiteral("timeKillEvent(%1) failed (%2)").arg(m_id).arg(result));
    m_core->discard();
    if (const MMRESULT result = service.timeEndPeriod(m_resolution))
        serviceFailed(
            this, "stop",
            QStringLiteral("timeEndPeriod(%1) failed (%2)").arg(m_resolution).arg(result));
    m_id = 0;
    m_resolution = 0;
}

// A single-shot timer is inactive before its timeout is emitted, as QTimer's is.
void Timer::onTick()
{
    if (m_singleShot.value()) {
        stopEvent();
        m_active.notify();
    }
    emit timeout(QPrivateSignal());
}

Timer *Timer::makeSingleShot(const QObject *context)
{
    auto *timer = new Timer;
    timer->setSingleShot(true);
    if (context)
        connect(context, &QObject::destroyed, timer, &QObject::deleteLater);
    return timer;
}

void Timer::startSingleShot(Timer *timer, nanoseconds interval)
{
    // After the user's call, which was connected first.
    connect(timer, &Timer::timeout, timer, &QObject::deleteLater);
    timer->start(interval);
}

void Timer::singleShot(int msec, const QObject *receiver, const char *member)
{
    singleShot(std::chrono::milliseconds(msec), Qt::PreciseTimer, receiver, member);
}

void Timer::singleShot(int msec, Qt::TimerType type, const QObject *receiver, const char *member)
{
    singleShot(std::chrono::milliseconds(msec), type, receiver, member);
}

void Timer::singleShot(nanoseconds interval, const QObject *receiver, const char *member)
{
    singleShot(interval, Qt::PreciseTimer, receiver, member);
}

void Timer::singleShot(nanoseconds interval, Qt::TimerType, const QObject *receiver,
                       const char *member)
{
    // QTimer does nothing without both, and says nothing either.
    if (!receiver || !member)
        return;
    Timer *timer = makeSingleShot(receiver);
    connect(timer, SIGNAL(timeout()), receiver, member);
    startSingleShot(timer, interval);
}

} // namespace mmtimer
