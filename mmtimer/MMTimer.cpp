#include <mmtimer/MMTimer.h>
#include <mmtimer/MMTimer_p.h>

#include <mmtimer/Application.h>
#include <mmtimer/TimerService.h>

#include <QAbstractEventDispatcher>
#include <QMetaMethod>
#include <QPointer>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>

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
    // The window follows the timer to other threads, with the ticks queued for it.
    FWindowHandle = AllocateHWnd([this](TMessage &Message) { WndProc(Message); }, this);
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

bool TMMTimer::OnOwnThread(const char *method) const
{
    if (QThread::currentThread() == thread())
        return true;
    qWarning("TMMTimer::%s: called from a thread that does not own the timer; the write is "
             "ignored",
             method);
    return false;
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

Cardinal TMMTimer::StartTimer(Cardinal Period)
{
    if (Period == 0)
        return 0;
    // Its ticks would wait for a loop that never runs, as QTimer's would.
    if (!m_warnedNoLoop && !QAbstractEventDispatcher::instance(thread())) {
        m_warnedNoLoop = true;
        qWarning("TMMTimer: Timers can only be used with threads started with QThread");
    }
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

    // Half the period at most: the spin may take that share of the GUI thread, no more.
    const std::chrono::microseconds lead(std::min<std::uint64_t>(FLead, Period * 500ULL));
    m_leadNs = std::chrono::nanoseconds(lead).count();
    FTimerID = lead.count() > 0 ? service.timeSetEventLead(Period, Period, TimerCallback,
                                                           FWindowHandle, TIME_PERIODIC, lead)
                                : service.timeSetEvent(Period, Period, TimerCallback, FWindowHandle,
                                                       TIME_PERIODIC);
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
        m_ticks->ticks.store(0, std::memory_order_relaxed);
        m_ticks->due.store(0, std::memory_order_relaxed);
        m_repeatOwed = false;
        if (service.timeEndPeriod(Period) == TIMERR_NOCANDO)
            throw EMMTimerInvalidParam(kOutOfRange);
    }
}

// Service thread: touches nothing of the component, only its window's handle. The flag is set
// before the post, so the message can never be handled before its own tick has armed it.
void TMMTimer::TimerCallback(UINT, UINT, DWORD_PTR dwUser, DWORD_PTR dw1, DWORD_PTR)
{
    PostFlaggedMessage(static_cast<HWND>(dwUser), WM_MMTIMER, static_cast<std::int64_t>(dw1));
}

// A tick handed over early: spin, since a sleep would cost the very wake the lead avoids. The
// due time read is that of the latest tick taken or later, so no tick the call stands for is
// early. Bounded by the lead from now, whatever the record says.
void TMMTimer::WaitForDue(TickRecord &ticks) const
{
    if (m_leadNs <= 0)
        return;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point now = Clock::now();
    const Clock::time_point due{
        std::chrono::nanoseconds(ticks.due.load(std::memory_order_relaxed))};
    const Clock::time_point until = std::min(due, now + std::chrono::nanoseconds(m_leadNs));
    while (Clock::now() < until) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
}

void TMMTimer::WndProc(TMessage &Message)
{
    if (Message.Msg != WM_MMTIMER) {
        Message.Result = DefWindowProcA(FWindowHandle, Message.Msg, Message.WParam, Message.LParam);
        return;
    }
    // Looked up once: this runs on every tick.
    static const QMetaMethod timeoutSignal = QMetaMethod::fromSignal(&TMMTimer::timeout);
    if (!FOnTimer && !isSignalConnected(timeoutSignal)) {
        // Dropped: its ticks go as a stop's do, so a handler attached later starts from none.
        m_ticks->ticks.store(0, std::memory_order_relaxed);
        return;
    }
    // While our error report is open, its message loop would enter a raising handler again
    // and again, one report inside the other: absorb the ticks instead. The same holds for a
    // handler's own event loop past MaxNesting levels.
    if (m_reporting || m_nesting >= MaxNesting ||
        !m_ticks->pending.load(std::memory_order_acquire))
        return;
    // A call stands for ticks no other call holds. A message whose tick an earlier call took
    // (merged, or taken just before its flag was set) calls nothing; only the call that repeats
    // a raising one may go without.
    TickRecord *ticks = m_ticks;
    const std::uint32_t taken = ticks->ticks.exchange(0, std::memory_order_acquire);
    if (taken == 0 && !m_repeatOwed)
        return;
    m_repeatOwed = false;

    // The handler may destroy the timer or replace itself; keep what is needed afterwards.
    // The tick record outlives the timer until this message has been handled.
    const QPointer<TMMTimer> self(this);
    const TNotifyEvent handler = FOnTimer;
    const int outerExpirations = m_expirations;
    m_expirations = static_cast<int>(std::min<std::uint32_t>(
        taken, static_cast<std::uint32_t>(std::numeric_limits<int>::max())));
    WaitForDue(*ticks);
    ++m_nesting;
    try {
        if (handler)
            handler(this);
        if (self)
            emit timeout(QPrivateSignal());
        if (self) {
            --m_nesting;
            m_expirations = outerExpirations;
        }
        ticks->pending.store(false, std::memory_order_release);
    } catch (...) {
        if (!self)
            return HandleException(nullptr);
        --m_nesting;
        m_expirations = outerExpirations;
        m_repeatOwed = true;
        m_reporting = true;
        HandleException(this);
        if (self)
            m_reporting = false;
    }
}
