// The real timer service's public calls: their arguments checked, then handed to the scheduler
// (platform/Scheduler.cpp); and the seam components reach it through.
#include <platform/Scheduler_p.h>

#include <atomic>

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

bool inRange(UINT ms)
{
    return ms >= kServicePeriodMin && ms <= kServicePeriodMax;
}

// Every rule of CatchUp; no default, so that a new one cannot be left out here.
bool knownRule(CatchUp rule)
{
    switch (rule) {
    case CatchUp::BurstUnlessStalled:
        return true;
    }
    return false; // a number cast to CatchUp that names no rule
}

// A request within its call's rules: the millisecond calls' range, resolution and event type,
// or the nanosecond range; a lead shorter than the period; a callback; a known rule.
bool acceptable(const EventRequest &r)
{
    if (!r.callback || r.lead.count() < 0 || r.lead >= r.period || !knownRule(r.catchUp))
        return false;
    switch (r.call) {
    case EventCall::SetEvent:
    case EventCall::SetEventLead: {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.period);
        return ms == r.period && ms.count() >= kServicePeriodMin &&
               ms.count() <= kServicePeriodMax && inRange(r.resolution) &&
               r.fuEvent == TIME_PERIODIC;
    }
    case EventCall::CreateEvent:
    case EventCall::SetEventNs:
        return r.period >= kPeriodFloor && r.period <= kPeriodCeiling;
    }
    return false;
}

class SystemTimerService final : public TimerService {
public:
    MMRESULT timeGetDevCaps(TIMECAPS *ptc, UINT cbtc) override
    {
        return platform::timeGetDevCaps(ptc, cbtc);
    }
    MMRESULT timeBeginPeriod(UINT uPeriod) override { return platform::timeBeginPeriod(uPeriod); }
    MMRESULT timeEndPeriod(UINT uPeriod) override { return platform::timeEndPeriod(uPeriod); }
    UINT timeCreateEvent(const EventRequest &request) override
    {
        return platform::timeCreateEvent(request);
    }
    MMRESULT timeKillEvent(UINT uTimerID) override { return platform::timeKillEvent(uTimerID); }
    MMRESULT timeAdjustLead(UINT uTimerID, std::chrono::nanoseconds lead) override
    {
        return platform::timeAdjustLead(uTimerID, lead);
    }
    Clock::time_point now() const override { return Clock::now(); }
};

std::atomic<TimerService *> g_current{nullptr};

} // namespace

MMRESULT timeGetDevCaps(TIMECAPS *ptc, UINT cbtc)
{
    if (!ptc || cbtc < sizeof(TIMECAPS))
        return TIMERR_NOCANDO;
    ptc->wPeriodMin = kServicePeriodMin;
    ptc->wPeriodMax = kServicePeriodMax;
    return TIMERR_NOERROR;
}

MMRESULT timeBeginPeriod(UINT uPeriod)
{
    if (!inRange(uPeriod))
        return TIMERR_NOCANDO;
    return Scheduler::instance().beginPeriod(uPeriod);
}

MMRESULT timeEndPeriod(UINT uPeriod)
{
    return Scheduler::instance().endPeriod(uPeriod);
}

UINT timeCreateEvent(const EventRequest &request)
{
    return acceptable(request) ? Scheduler::instance().create(request) : 0;
}

UINT timeSetEvent(UINT uDelay, UINT uResolution, LPTIMECALLBACK lpTimeProc, DWORD_PTR dwUser,
                  UINT fuEvent)
{
    return systemTimerService().timeSetEvent(uDelay, uResolution, lpTimeProc, dwUser, fuEvent);
}

UINT timeSetEventLead(UINT uDelay, UINT uResolution, LPTIMECALLBACK lpTimeProc, DWORD_PTR dwUser,
                      UINT fuEvent, std::chrono::microseconds lead)
{
    return systemTimerService().timeSetEventLead(uDelay, uResolution, lpTimeProc, dwUser, fuEvent,
                                                 lead);
}

UINT timeSetEventNs(std::chrono::nanoseconds period, std::chrono::steady_clock::time_point firstDue,
                    LPTIMECALLBACK lpTimeProc, DWORD_PTR dwUser, std::chrono::nanoseconds lead)
{
    return systemTimerService().timeSetEventNs(period, firstDue, lpTimeProc, dwUser, lead);
}

MMRESULT timeKillEvent(UINT uTimerID)
{
    return Scheduler::instance().kill(uTimerID);
}

MMRESULT timeAdjustLead(UINT uTimerID, std::chrono::nanoseconds lead)
{
    return Scheduler::instance().adjustLead(uTimerID, lead);
}

bool timeSetServiceEarlyWake(bool on)
{
    return Scheduler::instance().setEarlyWake(on);
}

bool timeSetServicePriority(int priority)
{
    return Scheduler::instance().setPriority(priority);
}

TimerServiceStats timerServiceStats()
{
    return Scheduler::instance().stats();
}

TimerService &systemTimerService()
{
    static SystemTimerService service;
    return service;
}

TimerService &currentTimerService()
{
    TimerService *service = g_current.load(std::memory_order_acquire);
    return service ? *service : systemTimerService();
}

ScopedTimerService::ScopedTimerService(TimerService &service)
    : m_previous(g_current.exchange(&service))
{
}

ScopedTimerService::~ScopedTimerService()
{
    g_current.store(m_previous);
}

} // namespace platform
