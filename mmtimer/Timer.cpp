#include <mmtimer/Timer.h>

#include <mmtimer/TickCore_p.h>
#include <mmtimer/Timer_p.h>
#include <mmtimer/WriteRules_p.h>
#include <platform/Messaging_p.h>

#include <QCoreApplication>
#include <QEvent>
#include <QMetaMethod>
#include <QThread>

#include <algorithm>
#include <limits>

using namespace platform;
using mmtimer::detail::TickCore;
using mmtimer::detail::TimerEvent;
using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

namespace mmtimer {

namespace {

// When the library loads, before a program can queue a TimerStatistics: Qt 5 finds the type of
// a queued argument by the name it was registered under.
void registerTypes()
{
    qRegisterMetaType<TimerStatistics>();
}
Q_CONSTRUCTOR_FUNCTION(registerTypes)

int ceilMilliseconds(nanoseconds value)
{
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(value).count();
    return static_cast<int>(std::clamp<long long>(ms, std::numeric_limits<int>::min(),
                                                  std::numeric_limits<int>::max()));
}

constexpr char kWho[] = "mmtimer::Timer";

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

// Starts a one-shot that was moved to its context's thread, there, due when it would have been.
// A child of the timer, so it moves with it. Qt hands the event over under locks ThreadSanitizer
// cannot see in a Qt built without it; the marks tell it that what the calling thread made is
// the timer's thread's from then on, before any of it is read there.
class OneShotStart final : public QObject {
public:
    OneShotStart(Timer *timer, Clock::time_point due)
        : QObject(timer)
        , m_timer(timer)
        , m_due(due)
    {
    }

    // On the calling thread, once the timer has moved.
    void post()
    {
        auto *event = new QEvent(startEvent());
        platform::HandOff(this);
        QCoreApplication::postEvent(this, event);
    }

protected:
    bool event(QEvent *e) override
    {
        platform::TakeOver(this);
        if (e->type() != startEvent())
            return QObject::event(e);
        m_timer->start(std::max(m_due - Clock::now(), nanoseconds::zero()));
        deleteLater();
        return true;
    }

private:
    static QEvent::Type startEvent()
    {
        static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
        return type;
    }

    Timer *m_timer;
    Clock::time_point m_due;
};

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

// Through the bindable (Qt 6), so that a binding that calls isActive() follows start() and
// stop(), as one on QTimer's does.
bool Timer::isActive() const
{
#if MMTIMER_HAS_BINDABLE
    return m_active.value();
#else
    return eventRunning();
#endif
}

bool Timer::eventRunning() const
{
    return m_core->event().running();
}

int Timer::timerId() const
{
    return isActive() ? static_cast<int>(m_core->event().id()) : -1;
}

bool Timer::onOwnThread(const char *method) const
{
    return detail::onOwnerThread(this, kWho, method);
}

void Timer::start()
{
    if (onOwnThread("start"))
        startNow();
}

void Timer::startNow()
{
    const bool wasActive = eventRunning();
    stopEvent();
    startEvent();
    if (eventRunning() != wasActive)
        m_active.notify();
}

void Timer::start(int msec)
{
    start(nanoseconds(std::chrono::milliseconds(msec)));
}

// One start with the new interval, as QTimer's: not a restart by the interval, then another.
void Timer::start(nanoseconds value)
{
    if (!onOwnThread("start"))
        return;
    setIntervalNow(value);
    startNow();
}

void Timer::stop()
{
    if (!onOwnThread("stop") || !eventRunning())
        return;
    stopEvent();
    m_active.notify();
}

void Timer::restartIfActive()
{
    if (eventRunning())
        startNow();
}

void Timer::setInterval(int msec)
{
    setInterval(std::chrono::milliseconds(msec));
}

void Timer::setInterval(nanoseconds value)
{
    if (!onOwnThread("setInterval"))
        return;
    setIntervalNow(value);
    restartIfActive();
}

// Stores the interval; the caller starts with it. A negative interval is kept, as QTimer keeps
// it: a start then warns and runs nothing.
void Timer::setIntervalNow(nanoseconds value)
{
    if (value > kMaxPeriod) {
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
}

// A binding (or the setter) changed the milliseconds: they are the interval now. Qt 6 only;
// with Qt 5 nothing binds them.
void Timer::intervalBound()
{
    if (m_settingInterval)
        return;
    m_interval = std::chrono::milliseconds(m_intervalMs.value());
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
    if (onOwnThread("setSingleShot"))
        m_singleShot = singleShot;
}

bool Timer::isSingleShot() const
{
    return m_singleShot;
}

void Timer::setTimerType(Qt::TimerType type)
{
    if (onOwnThread("setTimerType"))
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
    if (!onOwnThread("setLead"))
        return;
    m_lead = std::clamp(lead, std::chrono::microseconds::zero(), mmtimer::kMaxLead);
    restartIfActive();
}

// A running timer restarts on the new clock at once, so that clock() always names the clock
// of the running event.
void Timer::setClock(ClockType clock)
{
    if (!onOwnThread("setClock") || !detail::isKnownValue(clock, kWho, "setClock") ||
        clock == m_clock)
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
    if (!onOwnThread("setMissedTickPolicy") ||
        !detail::isKnownValue(policy, kWho, "setMissedTickPolicy") || policy == m_policy)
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
    if (!onOwnThread("setBurstLimit"))
        return;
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
    if (!onOwnThread("setDropTolerance"))
        return;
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
    if (onOwnThread("resetStatistics"))
        m_core->resetStatistics();
}

void Timer::setStatisticsEnabled(bool enabled)
{
    if (!onOwnThread("setStatisticsEnabled") || enabled == m_core->statisticsEnabled())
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
    return eventRunning() ? ceilMilliseconds(remainingTimeAsNanoseconds()) : -1;
}

// The event's life is the core's; this maps its failures to warnings, as QTimer warns.
bool Timer::startEvent()
{
    const nanoseconds interval = intervalAsNanoseconds();
    if (interval < nanoseconds::zero()) {
        qWarning("mmtimer::Timer::start: Timers cannot have negative intervals");
        return false;
    }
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

// Null for a negative interval, as QTimer makes none then.
Timer *Timer::makeSingleShot(nanoseconds interval, const QObject *context, Qt::TimerType type)
{
    if (interval < nanoseconds::zero()) {
        qWarning("mmtimer::Timer::singleShot: Timers cannot have negative timeouts");
        return nullptr;
    }
    auto *timer = new Timer;
    timer->setSingleShot(true);
    timer->setInterval(interval);
    timer->setTimerType(type);
    if (context)
        connect(context, &QObject::destroyed, timer, &QObject::deleteLater);
    return timer;
}

// The one-shot of a context on another thread lives there, as QTimer's does, so that it fires
// while the caller blocks or after the caller's thread ended: moved there first, and started
// there for what is left of its interval, so that it is due when it would have been. One moved
// to a thread that never takes the start (it has ended, or never runs) holds no event.
void Timer::startSingleShot(Timer *timer, const QObject *context)
{
    // After the user's call, which was connected first.
    connect(timer, &Timer::timeout, timer, &QObject::deleteLater);
    if (context && context->thread() != timer->thread()) {
        // Its thread has ended: it could never fire, so nothing is left behind.
        if (context->thread()->isFinished()) {
            delete timer;
            return;
        }
        // Should the application end first, a timer on a thread that no longer runs its loop
        // is not left behind.
        if (QCoreApplication *app = QCoreApplication::instance())
            connect(app, &QCoreApplication::aboutToQuit, timer, &QObject::deleteLater);
        const Clock::time_point due = Clock::now() + timer->intervalAsNanoseconds();
        auto *start = new OneShotStart(timer, due);
        timer->moveToThread(context->thread());
        start->post();
    } else {
        timer->start();
    }
    // A one-shot whose thread ends first never fires, as QTimer's; its event ends with the
    // thread (the thread deletes what deleteLater() asked as it finishes), rather than run on
    // for a thread that will never take its tick.
    connect(timer->thread(), &QThread::finished, timer, &QObject::deleteLater);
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
    // As QTimer's: on this thread, the call queued to a receiver elsewhere.
    if (Timer *timer = makeSingleShot(interval, receiver, type)) {
        connect(timer, SIGNAL(timeout()), receiver, member);
        startSingleShot(timer, nullptr);
    }
}

} // namespace mmtimer
