#include <mmtimer/TimerEvent_p.h>

#include <mmtimer/Limits.h>
#include <mmtimer/TickCore_p.h>

#include <QEvent>
#include <QObject>

#include <algorithm>

using namespace platform;
using std::chrono::microseconds;
using std::chrono::nanoseconds;

namespace mmtimer::detail {
namespace {

// The owner's child that hears of its moves: QEvent::ThreadChange comes on the old thread, just
// before the move, and a message posted then to the timer's window, which moves with it, is
// delivered on the new one.
class ThreadMover final : public QObject {
public:
    ThreadMover(TimerEvent &event, QObject *owner, HWND window)
        : QObject(owner)
        , m_event(event)
        , m_window(window)
    {
    }

protected:
    bool event(QEvent *e) override
    {
        if (e->type() == QEvent::ThreadChange) {
            m_event.leaveThread();
            PostMessageA(m_window, WM_MMTIMER_ARRIVED, 0, 0);
        }
        return QObject::event(e);
    }

private:
    TimerEvent &m_event; // destroyed before this child of the owner
    const HWND m_window;
};

} // namespace

TimerEvent::TimerEvent(TickCore &core)
    : m_core(core)
{
}

// Half the period at most: the spin may take that share of the timer's thread, no more.
nanoseconds TimerEvent::capLead(microseconds lead, nanoseconds period)
{
    // A negative lead becomes zero, and a 1 ms period allows 500 µs at most, even where kMaxLead
    // is larger.
    return std::min<nanoseconds>(std::clamp(lead, microseconds::zero(), kMaxLead), period / 2);
}

// The period range, then the resolution, clamped into the range as the service reports it.
TimerEvent::Result TimerEvent::begin(TimerService &service, UINT &resolution)
{
    m_core.checkEventLoop();
    TIMECAPS caps{};
    if (const MMRESULT code = service.timeGetDevCaps(&caps, sizeof caps))
        return {Step::DevCaps, code, 0};
    // This writes to the caller's variable. startMilliseconds() passes its period here, so the
    // period is clamped too; startNanoseconds() passes a separate resolution and keeps its period
    // as given.
    if (resolution < caps.wPeriodMin)
        resolution = caps.wPeriodMin;
    if (resolution > caps.wPeriodMax)
        resolution = caps.wPeriodMax;
    if (const MMRESULT code = service.timeBeginPeriod(resolution))
        return {Step::BeginPeriod, code, resolution};
    return {};
}

void TimerEvent::made(TimerService &service, UINT id, UINT resolution, nanoseconds period,
                      Clock::time_point firstDue)
{
    m_service = &service;
    m_id = id;
    m_resolution = resolution;
    m_running = true;
    m_period = period;
    m_firstDue = firstDue;
    // The core is told last, when the fields above already describe the new event.
    m_core.started();
}

TimerEvent::Result TimerEvent::startMilliseconds(UINT &period, microseconds lead)
{
    TimerService &service = currentTimerService();
    if (Result result = begin(service, period); !result) {
        if (result.failed == Step::BeginPeriod && result.code == TIMERR_NOCANDO)
            service.timeEndPeriod(period);
        return result;
    }
    const nanoseconds length = std::chrono::milliseconds(period);
    const nanoseconds early = capLead(lead, length); // whole microseconds: half of whole ms
    m_core.setLead(early);
    // Without a lead, the described timeSetEvent itself.
    const UINT id = service.timeCreateEvent(
        early.count() > 0 ? EventRequest::forSetEventLead(
                                period, period, TickCore::Callback, m_core.user(), TIME_PERIODIC,
                                std::chrono::duration_cast<microseconds>(early))
                          : EventRequest::forSetEvent(period, period, TickCore::Callback,
                                                      m_core.user(), TIME_PERIODIC));
    m_id = id;
    if (id == 0) {
        service.timeEndPeriod(period);
        return {Step::SetEvent, 0, 0};
    }
    made(service, id, period, length, Clock::time_point{});
    m_clock = ServiceClock::Steady;
    m_singleShot = false;
    return {};
}

TimerEvent::Result TimerEvent::startNanoseconds(nanoseconds period, microseconds lead,
                                                ServiceClock clock, bool singleShot,
                                                Accuracy accuracy)
{
    TimerService &service = currentTimerService();
    // The finest resolution the service has for the period: its whole milliseconds.
    UINT resolution =
        static_cast<UINT>(std::chrono::floor<std::chrono::milliseconds>(period).count());
    if (Result result = begin(service, resolution); !result)
        return result;
    const nanoseconds early = capLead(lead, period);
    m_core.setLead(early);
    const Clock::time_point firstDue = service.now() + period;
    EventRequest request =
        EventRequest::forSetEventNs(period, firstDue, TickCore::Callback, m_core.user(), early);
    request.clock = clock;
    request.singleShot = singleShot;
    request.accuracy = accuracy;
    // A lead is a hand-over from the service thread, which the thread's own wake has none of.
    UINT id = 0;
    if (early == nanoseconds::zero() && &service == &systemTimerService()) {
        EventRequest own = request;
        own.callback = TickCore::ThreadCallback;
        own.user = m_core.directUser();
        id = threadCreateEvent(own);
    }
    const bool onThread = id != 0;
    if (!onThread)
        id = service.timeCreateEvent(request);
    m_id = id;
    if (id == 0) {
        service.timeEndPeriod(resolution);
        return {Step::SetEvent, 0, 0};
    }
    made(service, id, resolution, period, firstDue);
    m_onThread = onThread;
    m_moving = false;
    if (onThread && !m_mover)
        m_mover = new ThreadMover(*this, m_core.owner(), m_core.window());
    m_clock = clock;
    m_singleShot = singleShot;
    m_asleepAtStart = clock == ServiceClock::BootTime ? service.timeAsleep() : nanoseconds::zero();
    return {};
}

// A boot-time schedule runs on by the sleeps since its start; a steady one does not see them.
TimerEvent::Clock::time_point TimerEvent::clockNow() const
{
    const Clock::time_point now = m_service->now();
    if (m_clock != ServiceClock::BootTime)
        return now;
    return now + (m_service->timeAsleep() - m_asleepAtStart);
}

TimerEvent::Result TimerEvent::stopMilliseconds(UINT period)
{
    return kill(period);
}

TimerEvent::Result TimerEvent::stop()
{
    return m_running ? kill(m_resolution) : Result{};
}

TimerEvent::Result TimerEvent::kill(UINT resolution)
{
    TimerService &service = m_service ? *m_service : currentTimerService();
    if (m_onThread && m_running) {
        // Once killed no callback of it starts; one that left with a move was never made again.
        if (!m_moving)
            threadKillEvent(m_id);
        m_onThread = false;
        m_moving = false;
        m_core.discard();
        m_running = false;
        if (const MMRESULT code = service.timeEndPeriod(resolution))
            return {Step::EndPeriod, code, resolution};
        return {};
    }
    switch (const MMRESULT code = service.timeKillEvent(m_id)) {
    case MMSYSERR_INVALPARAM:
    case TIMERR_NOCANDO:
        return {Step::KillEvent, code, m_id, resolution, service.timeEndPeriod(resolution)};
    default:
        break;
    }
    // Once the kill has returned no callback of the event runs, so what it queued is stale.
    m_core.discard();
    m_running = false;
    if (const MMRESULT code = service.timeEndPeriod(resolution))
        return {Step::EndPeriod, code, resolution};
    return {};
}

TimerEvent::Result TimerEvent::reanchorAt(Clock::time_point firstDue)
{
    // On its own thread the same event moves on to the new phase there (or, mid-move, the one
    // it carries).
    const MMRESULT code = !m_onThread ? m_service->timeReanchorEvent(m_id, firstDue)
                          : m_moving  ? (m_moved.reanchor(firstDue), TIMERR_NOERROR)
                                      : threadReanchorEvent(m_id, firstDue);
    if (code) {
        const UINT id = m_id;
        stop();
        return {Step::ReanchorEvent, code, id};
    }
    // No callback of the old phase runs now: what it queued is stale.
    m_core.dropQueued();
    // firstDue is a steady reading; the event's own clock has run on by the sleeps since the
    // start, on whose scale firstDue() is kept.
    m_firstDue = m_clock == ServiceClock::BootTime
                     ? firstDue + (m_service->timeAsleep() - m_asleepAtStart)
                     : firstDue;
    return {};
}

void TimerEvent::forget()
{
    m_core.discard();
    m_running = false;
    m_onThread = false;
    m_moving = false;
    m_id = 0;
}

void TimerEvent::leaveThread()
{
    if (!onOwnThread() || m_moving)
        return;
    m_moving = threadDetachEvent(m_id, m_moved);
}

void TimerEvent::arriveOnThread()
{
    if (!m_moving)
        return;
    m_moving = false;
    if (threadAttachEvent(m_id, m_moved))
        return;
    // A thread that cannot wake by itself: the service fires the ticks, on the same schedule.
    EventRequest request = m_moved.request();
    request.callback = TickCore::Callback;
    request.user = m_core.user();
    m_onThread = false;
    m_id = m_service->timeCreateEvent(request);
    if (m_id != 0)
        return;
    m_running = false;
    m_core.discard();
    m_service->timeEndPeriod(m_resolution);
    qWarning("%s: the event could not follow the timer to its new thread; the timer is not active",
             m_core.owner()->metaObject()->className());
}

} // namespace mmtimer::detail
