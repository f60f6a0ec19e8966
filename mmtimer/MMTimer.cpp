#include <mmtimer/MMTimer.h>
#include <mmtimer/MMTimer_p.h>
#include <mmtimer/TickCore_p.h>
#include <mmtimer/WriteRules_p.h>

#include <mmtimer/Application.h>
#include <mmtimer/TimerService.h>

#include <QMetaMethod>
#include <QPointer>

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>

using namespace platform;
using mmtimer::detail::TickCore;
using mmtimer::detail::TimerEvent;

namespace {

const char *const kDevCapsError = "<timeGetDevCaps> Error !!";
const char *const kBeginPeriodError = "<timeBeginPeriod> Error !!";
const char *const kSetEventError = "<timeSetEvent> Error !!";
const char *const kOutOfRange = "Resolution specified in uPeriod is out of range.";
const char *const kNoSuchEvent = "Specified timer event does not exist.";

} // namespace

TMMTimer::TMMTimer(QObject *AOwner)
    : TComponent(AOwner)
{
    FEnabled = DefaultEnabled;
    FInterval = DefaultInterval;
    // Looked up once: it is asked on every tick.
    static const QMetaMethod timeoutSignal = QMetaMethod::fromSignal(&TMMTimer::timeout);
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    // Qt 5's moc knows the properties' and signals' type only by the name written, "Cardinal",
    // which queued connections, QVariant and QSignalSpy then look up; Qt 6's records the type.
    static const int cardinalType = qRegisterMetaType<Cardinal>("Cardinal");
    Q_UNUSED(cardinalType)
#endif
    m_core = std::make_unique<TickCore>(
        this, "TMMTimer", [this] { return FOnTimer || isSignalConnected(timeoutSignal); },
        [this] { CallHandlers(); });
    m_core->setResumeHandler(
        [this](std::chrono::nanoseconds slept) { emit resumed(slept, QPrivateSignal()); });
    FWindowHandle = m_core->window();
    if (!IsDesigning() && FInterval != 0 && FEnabled)
        // On a raise the core goes with this partly built timer: nothing was started, so only
        // the window is released.
        FInterval = StartTimer(FInterval);
}

TMMTimer::~TMMTimer()
{
    // Stops from any thread: the service calls are thread-safe, and an event left running
    // would outlive its window.
    CallReporting(this, [this] {
        if (!IsDesigning() && FEnabled)
            StopTimer(FInterval);
        FEnabled = false;
    });
}

int TMMTimer::Expirations() const
{
    // The component's count stays an Integer: its steady schedule owes no sleep, and a stall
    // that passes INT_MAX ticks at 1 ms is one of 24 days.
    return static_cast<int>(std::min<std::int64_t>(m_core->expirations(),
                                                   std::numeric_limits<int>::max()));
}

bool TMMTimer::OnOwnThread(const char *method) const
{
    return mmtimer::detail::onOwnerThread(this, "TMMTimer", method);
}

void TMMTimer::SetOnTimer(TNotifyEvent Value)
{
    if (OnOwnThread("SetOnTimer"))
        FOnTimer = std::move(Value);
}

// Runs a writer's work and notifies every stored value it changed, also when it raised (a
// failed restart keeps the new period or lead), then lets the exception go on. A receiver may
// destroy the timer: nothing of it is touched after a signal that finds it gone.
template <class Work> void TMMTimer::Write(Work work)
{
    const bool wasEnabled = FEnabled;
    const Cardinal oldInterval = FInterval;
    const Cardinal oldLead = FLead;
    std::exception_ptr raised;
    try {
        work();
    } catch (...) {
        raised = std::current_exception();
    }
    const bool enabled = FEnabled;
    const Cardinal interval = FInterval;
    const Cardinal lead = FLead;
    const QPointer<TMMTimer> self(this);
    if (enabled != wasEnabled)
        emit EnabledChanged(enabled);
    if (self && interval != oldInterval)
        emit IntervalChanged(interval);
    if (self && lead != oldLead)
        emit LeadChanged(lead);
    if (raised)
        std::rethrow_exception(raised);
}

void TMMTimer::SetEnabled(bool Value)
{
    if (!OnOwnThread("SetEnabled"))
        return;
    Write([&] {
        if (!IsDesigning()) {
            if (Value && !FEnabled)
                FInterval = StartTimer(FInterval);
            else if (!Value && FEnabled)
                StopTimer(FInterval);
        }
        FEnabled = Value; // reached only when nothing above raised
    });
}

void TMMTimer::SetInterval(Cardinal Value)
{
    if (!OnOwnThread("SetInterval"))
        return;
    Write([&] {
        if (IsDesigning() || !FEnabled) {
            FInterval = Value; // takes effect at the next start
        } else if (Value != FInterval) {
            StopTimer(FInterval);
            FInterval = Value;
            FInterval = StartTimer(Value);
        }
    });
}

void TMMTimer::SetInterval(std::chrono::milliseconds Value)
{
    using Rep = std::chrono::milliseconds::rep;
    const Rep count = Value.count();
    const Cardinal largest = std::numeric_limits<Cardinal>::max();
    SetInterval(count <= 0                           ? Cardinal(0)
                : count >= static_cast<Rep>(largest) ? largest
                                                     : static_cast<Cardinal>(count));
}

void TMMTimer::SetLead(Cardinal Value)
{
    if (!OnOwnThread("SetLead"))
        return;
    Value = std::min(Value, MaxLead);
    if (Value == FLead)
        return;
    Write([&] {
        if (IsDesigning() || !FEnabled || FInterval == 0) {
            FLead = Value; // takes effect at the next start
        } else {
            StopTimer(FInterval);
            FLead = Value;
            FInterval = StartTimer(FInterval);
        }
    });
}

// The event's life is the core's; these map its results to the exceptions of the contract.
Cardinal TMMTimer::StartTimer(Cardinal Period)
{
    if (Period == 0)
        return 0;
    using Step = TimerEvent::Step;
    const TimerEvent::Result result =
        m_core->event().startMilliseconds(Period, std::chrono::microseconds(FLead));
    switch (result.failed) {
    case Step::None:
        return Period;
    case Step::DevCaps:
        throw EMMTimerInvalidID(kDevCapsError);
    case Step::BeginPeriod:
        if (result.code == TIMERR_NOCANDO)
            throw EMMTimerNoCanDo(kOutOfRange);
        throw EMMTimerInvalidID(kBeginPeriodError);
    default:
        throw EMMTimerInvalidID(kSetEventError);
    }
}

void TMMTimer::StopTimer(Cardinal Period)
{
    // The identifier is kept after a stop: a later stop of a dead event finds it again and fails
    // the same way.
    if (Period == 0 || m_core->event().id() == 0)
        return;
    const TimerEvent::Result result = m_core->event().stopMilliseconds(Period);
    if (result.failed == TimerEvent::Step::KillEvent)
        throw EMMTimerInvalidParam(result.code == MMSYSERR_INVALPARAM ? kNoSuchEvent : kOutOfRange);
    if (result.failed == TimerEvent::Step::EndPeriod && result.code == TIMERR_NOCANDO)
        throw EMMTimerInvalidParam(kOutOfRange);
}

// OnTimer, then timeout(), as one call; either may destroy the timer or replace OnTimer.
void TMMTimer::CallHandlers()
{
    const QPointer<TMMTimer> self(this);
    const TNotifyEvent handler = FOnTimer;
    if (handler)
        handler(this);
    if (self)
        emit timeout(QPrivateSignal());
}
