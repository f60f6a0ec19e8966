// The real timer service's public calls: their arguments checked, then handed to the scheduler
// (platform/Scheduler.cpp); and the seam components reach it through.
#include <platform/Scheduler_p.h>

#include <atomic>

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// Both bounds are inclusive. It serves periods, delays and resolutions in whole milliseconds;
// timeSetEventNs has its own floor and ceiling.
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

// The catch-up rule's edges, on a 10 ms period: a tick is passed over only when it was to fire
// more than kStallBound ago and is due by now, and the one that stands for it keeps its phase.
// Times in ms from the clock's epoch.
constexpr Clock::time_point at(std::int64_t ms)
{
    return Clock::time_point(std::chrono::milliseconds(ms));
}
constexpr CaughtUp burst(std::int64_t firesAt, std::int64_t due, std::int64_t now)
{
    return catchUp(CatchUp::BurstUnlessStalled, at(firesAt), at(due), std::chrono::milliseconds(10),
                   at(now));
}
constexpr bool is(CaughtUp c, bool passedOver, std::int64_t due)
{
    return c.passedOver == passedOver && c.due == at(due);
}
// Late by up to the bound: it fires as it is.
static_assert(is(burst(0, 0, 0), false, 0));
static_assert(is(burst(3, 3, 1003), false, 3));
// Beyond it: the latest tick due, on the same phase.
static_assert(is(burst(3, 3, 1004), true, 1003));
static_assert(is(burst(3, 3, 2012), true, 2003));
// The fire time decides, not the due time: a lead can make a recent tick a stalled one...
static_assert(is(burst(-200, 500, 1005), true, 1000));
// ...but a tick not yet due owes nothing, however long its lead.
static_assert(is(burst(-1500, 1, 0), false, 1));
// From the clock's first instant, whose distance to now passes the signed range.
constexpr std::chrono::nanoseconds kOdd{7'777'777};
constexpr CaughtUp kFromFirst = catchUp(CatchUp::BurstUnlessStalled, Clock::time_point::min(),
                                        Clock::time_point::min(), kOdd, at(0));
static_assert(kFromFirst.passedOver && kFromFirst.due <= at(0) && kFromFirst.due > at(0) - kOdd);
static_assert((static_cast<std::uint64_t>(kFromFirst.due.time_since_epoch().count()) -
               static_cast<std::uint64_t>(Clock::time_point::min().time_since_epoch().count())) %
                  static_cast<std::uint64_t>(kOdd.count()) ==
              0);
// A number cast to CatchUp that names no rule passes nothing over.
static_assert(is(catchUp(static_cast<CatchUp>(1), at(0), at(0), std::chrono::milliseconds(10),
                         at(5000)),
                 false, 0));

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
    MMRESULT timeReanchorEvent(UINT uTimerID, Clock::time_point firstDue) override
    {
        return platform::timeReanchorEvent(uTimerID, firstDue);
    }
    Clock::time_point now() const override { return Clock::now(); }
    std::chrono::nanoseconds timeAsleep() const override { return Scheduler::instance().asleep(); }
};

// Null stands for the system service. The pointer doesn't own what it points to.
std::atomic<TimerService *> g_current{nullptr};

} // namespace

// A request within its call's rules: the millisecond calls' range, resolution and event type,
// or the nanosecond range; a lead shorter than the period; a callback; a known rule and clock.
bool acceptableRequest(const EventRequest &r)
{
    if (!r.callback || r.lead.count() < 0 || r.lead >= r.period || !knownRule(r.catchUp) ||
        (r.clock != ServiceClock::Steady && r.clock != ServiceClock::BootTime))
        return false;
    switch (r.call) {
    case EventCall::SetEvent:
    case EventCall::SetEventLead: {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.period);
        return ms == r.period && ms.count() >= kServicePeriodMin &&
               ms.count() <= kServicePeriodMax && inRange(r.resolution) &&
               r.fuEvent == TIME_PERIODIC && !r.singleShot;
    }
    case EventCall::CreateEvent:
    case EventCall::SetEventNs:
        return r.period >= kPeriodFloor && r.period <= kPeriodCeiling;
    }
    return false;
}

MMRESULT timeGetDevCaps(TIMECAPS *ptc, UINT cbtc)
{
    // A larger cbtc is accepted, and only the two fields below are written.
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
    // No range check is needed: timeBeginPeriod lets no out-of-range value be raised, so the
    // scheduler answers TIMERR_NOCANDO for one.
    return Scheduler::instance().endPeriod(uPeriod);
}

UINT timeCreateEvent(const EventRequest &request)
{
    return acceptableRequest(request) ? Scheduler::instance().create(request) : 0;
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
    // The lead goes on unchecked, because the scheduler clamps it to the one the event was made
    // with.
    return Scheduler::instance().adjustLead(uTimerID, lead);
}

MMRESULT timeReanchorEvent(UINT uTimerID, std::chrono::steady_clock::time_point firstDue)
{
    return Scheduler::instance().reanchor(uTimerID, firstDue);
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
    // Acquire pairs with the exchange in ScopedTimerService, so a thread that sees the new pointer
    // also sees the service fully built.
    TimerService *service = g_current.load(std::memory_order_acquire);
    return service ? *service : systemTimerService();
}

// Keeps the replaced pointer so that scopes can nest. The service must outlive the scope and any
// reference taken from currentTimerService() meanwhile.
ScopedTimerService::ScopedTimerService(TimerService &service)
    : m_previous(g_current.exchange(&service))
{
}

ScopedTimerService::~ScopedTimerService()
{
    // Scopes must end in reverse order: with A then B, ending B brings back A's service, and
    // ending A brings back null.
    g_current.store(m_previous);
}

} // namespace platform
