#include <mmtimer/ChronoTimer.h>

#include <mmtimer/WriteRules_p.h>

using std::chrono::nanoseconds;

namespace mmtimer {

namespace {

constexpr char kWho[] = "mmtimer::ChronoTimer";

} // namespace

// Each writer keeps the write rules under this class's name before the timer beneath sees the
// call: a refused write then warns once, naming the call made, and changes nothing here either
// (the interval is this object's own property).
bool ChronoTimer::onOwnThread(const char *method) const
{
    return detail::onOwnerThread(this, kWho, method);
}

// Every call maps onto the mmtimer::Timer beneath; only the interval, which QChronoTimer reads
// in nanoseconds where mmtimer::Timer's property reads milliseconds, is a property of its own.
ChronoTimer::ChronoTimer(QObject *parent)
    : ChronoTimer(nanoseconds::zero(), parent)
{
}

ChronoTimer::ChronoTimer(nanoseconds nsec, QObject *parent)
    : QObject(parent)
    , m_timer(new Timer(this))
{
    setInterval(nsec);
    // Direct, as both live on one thread: a slot of timeout() may delete this object, and the
    // timer's core is made for its owner's deletion during a call.
    connect(m_timer, &Timer::timeout, this, [this] { emit timeout(QPrivateSignal()); });
    connect(m_timer, &Timer::ticksMissed, this,
            [this](qint64 count) { emit ticksMissed(count, QPrivateSignal()); });
}

// The event stops here, while this object is whole, rather than among ~QObject's children.
ChronoTimer::~ChronoTimer()
{
    delete m_timer;
}

bool ChronoTimer::isActive() const
{
    return m_timer->isActive();
}

QBindable<bool> ChronoTimer::bindableActive()
{
    return m_timer->bindableActive();
}

void ChronoTimer::start()
{
    if (!onOwnThread("start"))
        return;
    m_timer->start();
}

void ChronoTimer::stop()
{
    if (!onOwnThread("stop"))
        return;
    m_timer->stop();
}

void ChronoTimer::setInterval(nanoseconds nsec)
{
    if (!onOwnThread("setInterval"))
        return;
    // Through the bindable, which drops a binding as QChronoTimer's setter does; the timer is
    // set below, as QChronoTimer restarts on every set, changed or not.
    m_settingInterval = true;
    m_interval = nsec;
    m_settingInterval = false;
    m_timer->setInterval(nsec);
}

// A binding changed the interval: the timer takes it, restarting when running.
void ChronoTimer::intervalBound()
{
    if (!m_settingInterval)
        m_timer->setInterval(m_interval.value());
}

nanoseconds ChronoTimer::interval() const
{
    return m_interval.value();
}

QBindable<nanoseconds> ChronoTimer::bindableInterval()
{
    return &m_interval;
}

nanoseconds ChronoTimer::remainingTime() const
{
    return m_timer->remainingTimeAsNanoseconds();
}

void ChronoTimer::setTimerType(Qt::TimerType type)
{
    if (!onOwnThread("setTimerType"))
        return;
    m_timer->setTimerType(type);
}

Qt::TimerType ChronoTimer::timerType() const
{
    return m_timer->timerType();
}

QBindable<Qt::TimerType> ChronoTimer::bindableTimerType()
{
    return m_timer->bindableTimerType();
}

void ChronoTimer::setSingleShot(bool singleShot)
{
    if (!onOwnThread("setSingleShot"))
        return;
    m_timer->setSingleShot(singleShot);
}

bool ChronoTimer::isSingleShot() const
{
    return m_timer->isSingleShot();
}

QBindable<bool> ChronoTimer::bindableSingleShot()
{
    return m_timer->bindableSingleShot();
}

qint64 ChronoTimer::expirations() const
{
    return m_timer->expirations();
}

std::chrono::steady_clock::time_point ChronoTimer::dueTime() const
{
    return m_timer->dueTime();
}

nanoseconds ChronoTimer::lateness() const
{
    return m_timer->lateness();
}

qint64 ChronoTimer::tickIndex() const
{
    return m_timer->tickIndex();
}

void ChronoTimer::setMissedTickPolicy(MissedTickPolicy policy)
{
    if (!onOwnThread("setMissedTickPolicy") ||
        !detail::isKnownValue(policy, kWho, "setMissedTickPolicy"))
        return;
    m_timer->setMissedTickPolicy(policy);
}

ChronoTimer::MissedTickPolicy ChronoTimer::missedTickPolicy() const
{
    return m_timer->missedTickPolicy();
}

void ChronoTimer::setBurstLimit(int limit)
{
    if (!onOwnThread("setBurstLimit"))
        return;
    m_timer->setBurstLimit(limit);
}

int ChronoTimer::burstLimit() const
{
    return m_timer->burstLimit();
}

void ChronoTimer::setDropTolerance(nanoseconds tolerance)
{
    if (!onOwnThread("setDropTolerance"))
        return;
    m_timer->setDropTolerance(tolerance);
}

nanoseconds ChronoTimer::dropTolerance() const
{
    return m_timer->dropTolerance();
}

TimerStatistics ChronoTimer::statistics() const
{
    return m_timer->statistics();
}

void ChronoTimer::resetStatistics()
{
    if (!onOwnThread("resetStatistics"))
        return;
    m_timer->resetStatistics();
}

void ChronoTimer::setLead(std::chrono::microseconds lead)
{
    if (!onOwnThread("setLead"))
        return;
    m_timer->setLead(lead);
}

std::chrono::microseconds ChronoTimer::lead() const
{
    return m_timer->lead();
}

} // namespace mmtimer
