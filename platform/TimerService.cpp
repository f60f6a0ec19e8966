// The real timer service's public calls: their arguments checked, then handed to the scheduler
// (platform/Scheduler.cpp); and the seam components reach it through.
#include <platform/Scheduler_p.h>

#include <atomic>
#include <optional>

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

bool inRange(UINT ms)
{
    return ms >= kServicePeriodMin && ms <= kServicePeriodMax;
}

class SystemTimerService final : public TimerService {
public:
    MMRESULT timeGetDevCaps(TIMECAPS *ptc, UINT cbtc) override
    {
        return platform::timeGetDevCaps(ptc, cbtc);
    }
    MMRESULT timeBeginPeriod(UINT uPeriod) override { return platform::timeBeginPeriod(uPeriod); }
    MMRESULT timeEndPeriod(UINT uPeriod) override { return platform::timeEndPeriod(uPeriod); }
    UINT timeSetEvent(UINT uDelay, UINT uResolution, LPTIMECALLBACK lpTimeProc, DWORD_PTR dwUser,
                      UINT fuEvent) override
    {
        return platform::timeSetEvent(uDelay, uResolution, lpTimeProc, dwUser, fuEvent);
    }
    MMRESULT timeKillEvent(UINT uTimerID) override { return platform::timeKillEvent(uTimerID); }
    UINT timeSetEventLead(UINT uDelay, UINT uResolution, LPTIMECALLBACK lpTimeProc,
                          DWORD_PTR dwUser, UINT fuEvent, std::chrono::microseconds lead) override
    {
        return platform::timeSetEventLead(uDelay, uResolution, lpTimeProc, dwUser, fuEvent, lead);
    }
    UINT timeSetEventNs(std::chrono::nanoseconds period, Clock::time_point firstDue,
                        LPTIMECALLBACK lpTimeProc, DWORD_PTR dwUser,
                        std::chrono::nanoseconds lead) override
    {
        return platform::timeSetEventNs(period, firstDue, lpTimeProc, dwUser, lead);
    }
    MMRESULT timeAdjustLead(UINT uTimerID, std::chrono::nanoseconds lead) override
    {
        return platform::timeAdjustLead(uTimerID, lead);
    }
    UINT timeSetEventNsOn(ServiceClock clock, std::chrono::nanoseconds period,
                          Clock::time_point firstDue, LPTIMECALLBACK lpTimeProc, DWORD_PTR dwUser,
                          std::chrono::nanoseconds lead) override
    {
        return platform::timeSetEventNsOn(clock, period, firstDue, lpTimeProc, dwUser, lead);
    }
    Clock::time_point now() override { return Clock::now(); }
    std::chrono::nanoseconds timeAsleep() override { return Scheduler::instance().asleep(); }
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

UINT timeSetEvent(UINT uDelay, UINT uResolution, LPTIMECALLBACK lpTimeProc, DWORD_PTR dwUser,
                  UINT fuEvent)
{
    return timeSetEventLead(uDelay, uResolution, lpTimeProc, dwUser, fuEvent,
                            std::chrono::microseconds(0));
}

UINT timeSetEventLead(UINT uDelay, UINT uResolution, LPTIMECALLBACK lpTimeProc, DWORD_PTR dwUser,
                      UINT fuEvent, std::chrono::microseconds lead)
{
    if (!inRange(uDelay) || !inRange(uResolution) || !lpTimeProc || fuEvent != TIME_PERIODIC ||
        lead.count() < 0 || lead >= std::chrono::milliseconds(uDelay))
        return 0;
    return Scheduler::instance().create(std::chrono::milliseconds(uDelay), std::nullopt, lpTimeProc,
                                        dwUser, lead);
}

UINT timeSetEventNs(std::chrono::nanoseconds period, std::chrono::steady_clock::time_point firstDue,
                    LPTIMECALLBACK lpTimeProc, DWORD_PTR dwUser, std::chrono::nanoseconds lead)
{
    return timeSetEventNsOn(ServiceClock::Steady, period, firstDue, lpTimeProc, dwUser, lead);
}

UINT timeSetEventNsOn(ServiceClock clock, std::chrono::nanoseconds period,
                      std::chrono::steady_clock::time_point firstDue, LPTIMECALLBACK lpTimeProc,
                      DWORD_PTR dwUser, std::chrono::nanoseconds lead)
{
    if (period < kPeriodFloor || period > kPeriodCeiling || !lpTimeProc || lead.count() < 0 ||
        lead >= period)
        return 0;
    return Scheduler::instance().create(period, firstDue, lpTimeProc, dwUser, lead, clock);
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
