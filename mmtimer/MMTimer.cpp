#include <mmtimer/MMTimer.h>
#include <mmtimer/MMTimer_p.h>

#include <mmtimer/Application.h>
#include <mmtimer/TimerService.h>

#include <QPointer>
#include <QThread>

using namespace platform;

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
    FWindowHandle = AllocateHWnd([this](TMessage &Message) { WndProc(Message); });
    m_ticks = WindowTickRecord(FWindowHandle);
    if (!IsDesigning() && FInterval != 0 && FEnabled) {
        try {
            FInterval = StartTimer(FInterval);
        } catch (...) {
            // Torn down as the destructor would: nothing was started, so only the window goes.
            DeallocateHWnd(FWindowHandle);
            throw;
        }
    }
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
    DeallocateHWnd(FWindowHandle);
}

bool TMMTimer::OnOwnThread() const
{
    if (QThread::currentThread() == thread())
        return true;
    qWarning("TMMTimer: a property was written from a thread that does not own the timer; "
             "the write is ignored");
    return false;
}

void TMMTimer::SetEnabled(bool Value)
{
    if (!OnOwnThread())
        return;
    if (!IsDesigning()) {
        if (Value && !FEnabled)
            FInterval = StartTimer(FInterval);
        else if (!Value && FEnabled)
            StopTimer(FInterval);
    }
    FEnabled = Value; // reached only when nothing above raised
}

void TMMTimer::SetInterval(Cardinal Value)
{
    if (!OnOwnThread())
        return;
    if (IsDesigning() || !FEnabled) {
        FInterval = Value; // takes effect at the next start
        return;
    }
    if (Value == FInterval)
        return;
    StopTimer(FInterval);
    FInterval = Value;
    FInterval = StartTimer(Value);
}

Cardinal TMMTimer::StartTimer(Cardinal Period)
{
    if (Period == 0)
        return 0;
    TimerService &service = currentTimerService();
    TIMECAPS caps{};
    if (service.timeGetDevCaps(&caps, sizeof caps) != TIMERR_NOERROR)
        throw EMMTimerInvalidID(kDevCapsError);
    if (Period < caps.wPeriodMin)
        Period = caps.wPeriodMin;
    if (Period > caps.wPeriodMax)
        Period = caps.wPeriodMax;

    switch (service.timeBeginPeriod(Period)) {
    case TIMERR_NOERROR:
        break;
    case TIMERR_NOCANDO:
        service.timeEndPeriod(Period);
        throw EMMTimerNoCanDo(kOutOfRange);
    default:
        throw EMMTimerInvalidID(kBeginPeriodError);
    }

    FTimerID = service.timeSetEvent(Period, Period, TimerCallback, FWindowHandle, TIME_PERIODIC);
    if (FTimerID == 0) {
        service.timeEndPeriod(Period);
        throw EMMTimerInvalidID(kSetEventError);
    }
    return Period;
}

void TMMTimer::StopTimer(Cardinal Period)
{
    if (Period == 0 || FTimerID == 0)
        return;
    TimerService &service = currentTimerService();
    // FTimerID is kept: a later stop of a dead event must find it again and fail the same way.
    switch (service.timeKillEvent(FTimerID)) {
    case MMSYSERR_INVALPARAM:
        service.timeEndPeriod(Period);
        throw EMMTimerInvalidParam(kNoSuchEvent);
    case TIMERR_NOCANDO:
        service.timeEndPeriod(Period);
        throw EMMTimerInvalidParam(kOutOfRange);
    default:
        // The service runs no callback of a killed event, so whatever it queued before is stale:
        // disarming the flag keeps those ticks from calling the handler after this stop.
        m_ticks->pending.store(false, std::memory_order_release);
        if (service.timeEndPeriod(Period) == TIMERR_NOCANDO)
            throw EMMTimerInvalidParam(kOutOfRange);
    }
}

// Service thread: touches nothing of the component, only its window's handle. The flag is set
// before the post, so the message can never be handled before its own tick has armed it.
void TMMTimer::TimerCallback(UINT, UINT, DWORD_PTR dwUser, DWORD_PTR, DWORD_PTR)
{
    PostFlaggedMessage(static_cast<HWND>(dwUser), WM_MMTIMER);
}

void TMMTimer::WndProc(TMessage &Message)
{
    if (Message.Msg != WM_MMTIMER) {
        Message.Result = DefWindowProcA(FWindowHandle, Message.Msg, Message.WParam, Message.LParam);
        return;
    }
    // While our error report is open, its message loop would enter a raising handler again
    // and again, one report inside the other: absorb the ticks instead. The same holds for a
    // handler's own event loop past MaxNesting levels.
    if (!FOnTimer || m_reporting || m_nesting >= MaxNesting
        || !m_ticks->pending.load(std::memory_order_acquire))
        return;

    // The handler may destroy the timer or replace itself; keep what is needed afterwards.
    // The record outlives the timer until this message has been handled.
    const QPointer<TMMTimer> self(this);
    TickRecord *ticks = m_ticks;
    const TNotifyEvent handler = FOnTimer;
    ++m_nesting;
    try {
        handler(this);
        if (self)
            --m_nesting;
        ticks->pending.store(false, std::memory_order_release);
    } catch (...) {
        if (!self)
            return HandleException(nullptr);
        --m_nesting;
        m_reporting = true;
        HandleException(this);
        if (self)
            m_reporting = false;
    }
}
