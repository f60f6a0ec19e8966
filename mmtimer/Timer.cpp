#include <mmtimer/Timer.h>

#include <mmtimer/TickCore_p.h>
#include <mmtimer/Timer_p.h>

#include <QMetaMethod>

#include <algorithm>
#include <limits>

using namespace platform;
using mmtimer::detail::TickCore;
using mmtimer::detail::TimerEvent;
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
        this, "mmtimer::Timer", [this] { return isSignalConnected(timeoutSignal); },
        [this] { onTick(); });
    m_core->setResumeHandler([this](nanoseconds slept) { emit resumed(slept, QPrivateSignal()); });
    m_core->setMissedHandler([this](std::uint64_t count) { onMissed(count); });
    m_core->setEndedHandler([this] {
        stopEvent();
        m_active.notify();
    });
    // Slip's re-anchor was refused: the event is stopped, as after a refused start.
    m_core->setSlipFailedHandler([this](const TimerEvent::Result &result) {
        serviceFailed(
            this, "start",
            QStringLiteral("timeReanchorEvent(%1) failed (%2)").arg(result.asked).arg(result.code),
            kNotActive);
        m_active.notify();
    });
}

Timer::~Timer()
{
    // From any thread: the service's calls are thread-safe, and an event left running would
    // outlive its window.
    stopEvent();
}

bool Timer::isActive() const
{
    return m_core->event().running();
}

int Timer::timerId() const
{
    return isActive() ? static_cast<int>(m_core->event().id()) : -1;
}

bool Timer::onOwnThread(const char *method) const
{
    return m_core->event().onOwnerThread(
        "mmtimer::Timer::%s: Timers cannot be started or stopped from another thread", method);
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
    if (!onOwnThread("stop") || !isActive())
        return;
    stopEvent();
    m_active.notify();
}

void Timer::restartIfActive()
{
    if (isActive())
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
    m_lead = std::clamp(lead, std::chrono::microseconds::zero(), mmtimer::kMaxLead);
    restartIfActive();
}

void Timer::setClock(ClockType clock)
{
    if (clock == m_clock)
        return;
    m_clock = clock;
    restartIfActive();
    emit clockChanged();
}

bool Timer::afterResume() const
{
    return m_core->afterResume();
}

qint64 Timer::expirations() const
{
    return m_core->expirations();
}

Clock::time_point Timer::dueTime() const
{
    return m_core->dueTime();
}

nanoseconds Timer::lateness() const
{
    return m_core->lateness();
}

qint64 Timer::tickIndex() const
{
    return m_core->tickIndex();
}

// The core's names for the policies: the same four, in the same order.
static_assert(int(Timer::MissedTickPolicy::Merge) == int(detail::MissedTicks::Merge) &&
              int(Timer::MissedTickPolicy::Burst) == int(detail::MissedTicks::Burst) &&
              int(Timer::MissedTickPolicy::DropLate) == int(detail::MissedTicks::DropLate) &&
              int(Timer::MissedTickPolicy::Slip) == int(detail::MissedTicks::Slip));
static_assert(Timer::kDefaultBurstLimit == detail::kDefaultBurstLimit &&
              Timer::kDefaultDropTolerance == detail::kDefaultDropTolerance);

void Timer::applyPolicy()
{
    m_core->setPolicy(static_cast<detail::MissedTicks>(m_policy), m_burstLimit, m_dropTolerance);
}

void Timer::setMissedTickPolicy(MissedTickPolicy policy)
{
    if (policy == m_policy)
        return;
    m_policy = policy;
    applyPolicy();
    emit missedTickPolicyChanged();
}

Timer::MissedTickPolicy Timer::missedTickPolicy() const
{
    return m_policy;
}

void Timer::setBurstLimit(int limit)
{
    limit = std::max(limit, 1);
    if (limit == m_burstLimit)
        return;
    m_burstLimit = limit;
    applyPolicy();
    emit burstLimitChanged();
}

int Timer::burstLimit() const
{
    return m_burstLimit;
}

void Timer::setDropTolerance(nanoseconds tolerance)
{
    tolerance = std::max(tolerance, nanoseconds::zero());
    if (tolerance == m_dropTolerance)
        return;
    m_dropTolerance = tolerance;
    applyPolicy();
    emit dropToleranceChanged();
}

nanoseconds Timer::dropTolerance() const
{
    return m_dropTolerance;
}

TimerStatistics Timer::statistics() const
{
    const detail::CallStatistics figures = m_core->statistics();
    TimerStatistics statistics;
    statistics.calls = figures.calls;
    statistics.ticks = figures.ticks;
    statistics.missed = figures.missed;
    statistics.latenessP50 = figures.latenessP50;
    statistics.latenessP99 = figures.latenessP99;
    statistics.latenessMax = figures.latenessMax;
    return statistics;
}

void Timer::resetStatistics()
{
    m_core->resetStatistics();
}

void Timer::setStatisticsEnabled(bool enabled)
{
    if (enabled == m_core->statisticsEnabled())
        return;
    m_core->setStatisticsEnabled(enabled);
    emit statisticsEnabledChanged();
}

bool Timer::statisticsEnabled() const
{
    return m_core->statisticsEnabled();
}

void Timer::onMissed(std::uint64_t count)
{
    emit ticksMissed(static_cast<qint64>(std::min<std::uint64_t>(
                         count, static_cast<std::uint64_t>(std::numeric_limits<qint64>::max()))),
                     QPrivateSignal());
}

nanoseconds Timer::remainingTimeAsNanoseconds() const
{
    const TimerEvent &event = m_core->event();
    if (!event.running())
        return nanoseconds::min();
    const Clock::time_point now = event.clockNow();
    if (now < event.firstDue())
        return event.firstDue() - now;
    return event.period() - (now - event.firstDue()) % event.period();
}

int Timer::remainingTime() const
{
    return isActive() ? ceilMilliseconds(remainingTimeAsNanoseconds()) : -1;
}

// The event's life is the core's; this maps its failures to warnings, as QTimer warns.
bool Timer::startEvent()
{
    const nanoseconds interval = intervalAsNanoseconds();
    const nanoseconds period = interval == nanoseconds::zero()
                                   ? kZeroPeriod
                                   : std::clamp(interval, kMinPeriod, kMaxPeriod);
    const Qt::TimerType type = m_timerType.value();
    const Accuracy accuracy = type == Qt::CoarseTimer       ? Accuracy::Coarse
                              : type == Qt::VeryCoarseTimer ? Accuracy::VeryCoarse
                                                            : Accuracy::Precise;
    const TimerEvent::Result result = m_core->event().startNanoseconds(
        period, m_lead, m_clock == BootTimeClock ? ServiceClock::BootTime : ServiceClock::Steady,
        m_singleShot.value(), accuracy);
    switch (result.failed) {
    case TimerEvent::Step::None:
        return true;
    case TimerEvent::Step::DevCaps:
        serviceFailed(this, "start", QStringLiteral("timeGetDevCaps failed (%1)").arg(result.code),
                      kNotActive);
        break;
    case TimerEvent::Step::BeginPeriod:
        serviceFailed(
            this, "start",
            QStringLiteral("timeBeginPeriod(%1) failed (%2)").arg(result.asked).arg(result.code),
            kNotActive);
        break;
    default:
        serviceFailed(this, "start", QStringLiteral("timeSetEventNs failed"), kNotActive);
        break;
    }
    return false;
}

void Timer::stopEvent()
{
    TimerEvent &event = m_core->event();
    const TimerEvent::Result result = event.stop();
    if (result.failed == TimerEvent::Step::KillEvent) {
        serviceFailed(
            this, "stop",
            QStringLiteral("timeKillEvent(%1) failed (%2)").arg(result.asked).arg(result.code));
        event.forget(); // the service no longer runs it for us
        if (result.releaseCode != TIMERR_NOERROR)
            serviceFailed(this, "stop",
                          QStringLiteral("timeEndPeriod(%1) failed (%2)")
                              .arg(result.released)
                              .arg(result.releaseCode));
    } else if (!result) {
        serviceFailed(
            this, "stop",
            QStringLiteral("timeEndPeriod(%1) failed (%2)").arg(result.asked).arg(result.code));
    }
}

// A single-shot timer is inactive before its timeout is emitted, as QTimer's is.
void Timer::onTick()
{
    if (m_singleShot.value()) {
        stopEvent();
        m_active.notify();
    } else if (m_core->event().singleShot()) {
        // Made single and set repeating since: its one tick has come, the schedule goes on.
        stopEvent();
        startEvent();
    }
    emit timeout(QPrivateSignal());
}

Timer *Timer::makeSingleShot(const QObject *context, Qt::TimerType type)
{
    auto *timer = new Timer;
    timer->setSingleShot(true);
    timer->setTimerType(type);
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

void Timer::singleShot(nanoseconds interval, Qt::TimerType type, const QObject *receiver,
                       const char *member)
{
    // QTimer does nothing without both, and says nothing either.
    if (!receiver || !member)
        return;
    Timer *timer = makeSingleShot(receiver, type);
    connect(timer, SIGNAL(timeout()), receiver, member);
    startSingleShot(timer, interval);
}

} // namespace mmtimer
