/// \file
/// The high-resolution periodic timer service and the seam through which components reach it.
/// Public.
///
/// The service runs every periodic event of the process on one thread of its own, started on
/// first use. Every event is made from an EventRequest (timeCreateEvent); the millisecond calls
/// timeSetEvent and timeSetEventLead and the nanosecond call timeSetEventNs build one. The
/// thread sleeps to absolute deadlines on CLOCK_MONOTONIC: tick k of an event is due at
/// firstDue + (k - 1) * period, reckoned in nanoseconds, so a late callback never shifts the
/// schedule (no drift). What happens to ticks the thread could not fire on time is the event's
/// catch-up rule (CatchUp); today there is one, CatchUp::BurstUnlessStalled. Ticks due at the
/// same instant fire in the order their events were created.
///
/// Callbacks run on the service thread, outside every lock of the service, one at a time.
/// When timeKillEvent returns to any thread but the service thread, the event's callback is not
/// running and will not run again, so a callback never outlives what its user value points to.
/// A callback may create and kill events itself, its own included.
///
/// Raising the resolution (timeBeginPeriod) gives the service thread the finest timer slack the
/// kernel allows for as long as any value stays raised. Even so a sleeping thread wakes tens of
/// microseconds late, so the thread wakes a little ahead of each callback's time and waits out
/// the rest awake (timeSetServiceEarlyWake): how far ahead follows how late its own recent
/// wakes were, within 200 us and a quarter of the event's period. A callback never comes before
/// its time (its due time less its lead). The thread keeps the ordinary scheduling
/// policy unless timeSetServicePriority asks for real-time priority.
#pragma once

#include <mmtimer/Export.h>
#include <mmtimer/Types.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

namespace platform {

/// The service's period range, as timeGetDevCaps fills it.
struct TIMECAPS {
    UINT wPeriodMin; ///< the shortest period, ms
    UINT wPeriodMax; ///< the longest period, ms
};
static_assert(sizeof(TIMECAPS) == 8);

/// Called on the service thread with the event's identifier, 0, the user value, the tick's
/// record and the tick's lead. dw1 points to the tick's TickInfo (read it with tickOf), valid
/// for the callback's duration: its index, its due time, the ticks it stands for. A service
/// that does not know the due time names the epoch. The lead (dw2, and TickInfo::lead) is how
/// many nanoseconds before the due time the service meant to make the call: 0 for an event on
/// time, the event's lead (as timeAdjustLead last set it when the tick was scheduled) otherwise;
/// a service without leads names 0.
using LPTIMECALLBACK = void (*)(UINT uTimerID, UINT uMsg, DWORD_PTR dwUser, DWORD_PTR dw1,
                                DWORD_PTR dw2);

/// The clock an event's schedule is on (EventRequest::clock). Steady (CLOCK_MONOTONIC) stops
/// while the machine is suspended, so a suspend is invisible to the schedule, which pauses;
/// BootTime (CLOCK_BOOTTIME) counts the sleep, so the ticks owed over it are due at resume and
/// follow the event's catch-up rule (a sleep longer than kStallBound is a stall).
enum class ServiceClock { Steady, BootTime };

/// One tick as the service's schedule takes it: everything the tick is, so that nothing after
/// the service works it out again.
struct TickInfo {
    UINT id = 0;             ///< the event
    std::uint64_t index = 0; ///< 0 for the event's first tick; counted on through a re-anchor
    /// Its due time on the event's clock: the steady clock, or the boot-time one, which reads
    /// the steady clock plus the sleeps the service has noticed (TimerService::timeAsleep).
    std::chrono::steady_clock::time_point due{};
    /// The same instant on the steady clock, as the callback's dw1 names it.
    std::chrono::steady_clock::time_point steadyDue{};
    ServiceClock clock = ServiceClock::Steady; ///< the event's clock, which due is on
    /// How long before its due time the service meant to make the call: 0 for a tick on time.
    std::chrono::nanoseconds lead{0};
    std::uint64_t ticks = 1;      ///< the ticks it stands for: itself and those passed over
    std::uint64_t passedOver = 0; ///< ticks owed before it that the catch-up rule passed over
    /// The ticks it stands for were owed over a sleep: the first tick of a boot-time event
    /// after a resume.
    bool resumed = false;
};

/// The record a tick's callback (uMsg 0) gets as dw1.
inline const TickInfo &tickOf(DWORD_PTR dw1)
{
    return *reinterpret_cast<const TickInfo *>(dw1);
}
/// The due time of a tick's callback on the steady clock, in ns (0 when unknown).
inline std::int64_t dueNsOf(DWORD_PTR dw1)
{
    return std::chrono::nanoseconds(tickOf(dw1).steadyDue.time_since_epoch()).count();
}

/// The uMsg of a callback that tells an event the machine slept, on either clock: dw1 is how
/// long, in ns, dw2 is 0. It comes once per event, after the resume and before any tick owed
/// over the sleep. Every other callback has uMsg 0.
inline constexpr UINT TIME_RESUMED = 1;
/// How far CLOCK_BOOTTIME must move ahead of CLOCK_MONOTONIC for the service to take it for a
/// suspend: the two clocks read one after the other differ by far less. The service looks at
/// least once a second while events run, so it notices a resume within a second.
inline constexpr std::chrono::milliseconds kSuspendThreshold{100};

/// The shortest period timeSetEvent accepts, ms.
inline constexpr UINT kServicePeriodMin = 1;
/// The longest period the service accepts, ms.
inline constexpr UINT kServicePeriodMax = 1'000'000;
/// After a stall longer than this, an event of CatchUp::BurstUnlessStalled fires once for the
/// latest tick it owes and skips the rest.
inline constexpr std::chrono::milliseconds kStallBound{1000};
/// The shortest period timeSetEventNs accepts. On a busy 2-CPU machine the service fired every
/// tick down to 100 us, but a callback posting each tick to a Qt event loop got 82% of them there
/// at 500 us, near the 86% at 1 ms, against 63% at 250 us and 44% at 100 us, at 66 to 87 us of
/// CPU per tick: below 500 us the hand-over, not the schedule, gives way.
inline constexpr std::chrono::nanoseconds kPeriodFloor{500'000};
/// The longest period timeSetEventNs accepts: INT_MAX ms (about 24.8 days), QTimer's longest
/// interval. The millisecond calls keep kServicePeriodMax.
inline constexpr std::chrono::nanoseconds kPeriodCeiling =
    std::chrono::milliseconds((std::numeric_limits<int>::max)()); // (): <windows.h>'s max macro
/// The service thread's name, as ps, top and each thread's comm file under /proc show it (at
/// most 15 characters, the kernel's limit). A process has one such thread, whatever it links.
inline constexpr char kServiceThreadName[] = "mmtimer-service";
static_assert(sizeof(kServiceThreadName) <= 16);

/// What an event does about ticks the service thread could not fire on time (it woke late, a
/// callback ran long, the process was stopped). One rule per event, chosen when it is made.
enum class CatchUp {
    /// Every tick owed fires at once, in deadline order, so the number of callbacks matches the
    /// elapsed time. After a stall longer than kStallBound (the process was stopped, the
    /// machine suspended) the event fires once, for the latest tick it owes, and skips the rest
    /// instead of bursting thousands of callbacks; its schedule keeps its phase. A first due
    /// time further back than kStallBound is such a stall. The rule of every call that takes
    /// no request.
    BurstUnlessStalled,
};

/// How exactly an event's ticks must come: each tick may fire anywhere in its window, from its
/// due time (never before) to the latest instant its accuracy allows, so that whoever drives the
/// schedule may wake once for several ticks whose windows meet. The accuracy Qt documents for
/// its timer types: Precise fires at the due time; Coarse within 5 % of the period after it;
/// VeryCoarse at the first whole second of the clock at or after it. The real service fires
/// every tick at its due time, which every window holds; a thread's own wake shares its wakes.
enum class Accuracy { Precise, Coarse, VeryCoarse };

/// The call that built an EventRequest. The service checks a request by its call's rules (the
/// millisecond calls keep their range, their resolution and their event type), and a test's
/// service can report the call a component made.
enum class EventCall {
    CreateEvent,  ///< timeCreateEvent with a request of the caller's own
    SetEvent,     ///< timeSetEvent
    SetEventLead, ///< timeSetEventLead
    SetEventNs,   ///< timeSetEventNs
};

/// Everything that makes an event: what timeCreateEvent takes. A plain value; the builders
/// below fill it as the calls of the same names would.
struct EventRequest {
    /// The time between ticks.
    std::chrono::nanoseconds period{0};
    /// When the first tick is due. Unset: one period after the service takes the request, as
    /// the millisecond calls ask (their "uDelay ms from now").
    std::optional<std::chrono::steady_clock::time_point> firstDue;
    /// How long before its due time each tick's callback comes: 0 for on time.
    std::chrono::nanoseconds lead{0};
    LPTIMECALLBACK callback = nullptr;             ///< called on the service thread for each tick
    DWORD_PTR user = 0;                            ///< handed to the callback as is
    CatchUp catchUp = CatchUp::BurstUnlessStalled; ///< what late ticks do
    /// The call that built the request; the service checks the request by its rules.
    EventCall call = EventCall::CreateEvent;
    UINT resolution = 0;          ///< the millisecond calls' uResolution, unused by the others
    UINT fuEvent = TIME_PERIODIC; ///< the millisecond calls' fuEvent, unused by the others
    /// The clock the schedule is on. firstDue is read on the steady clock (now()) as it is when
    /// the service takes the request; the ticks after it follow this clock.
    ServiceClock clock = ServiceClock::Steady;
    /// The window each tick may fire in (Accuracy); the real service fires every tick at its
    /// due time.
    Accuracy accuracy = Accuracy::Precise;
    /// One tick, then the event is spent: it stays, firing no more, until it is killed. Only
    /// timeCreateEvent takes it; the millisecond calls keep TIME_PERIODIC.
    bool singleShot = false;

    /// The request timeSetEvent makes.
    static EventRequest forSetEvent(UINT uDelay, UINT uResolution, LPTIMECALLBACK lpTimeProc,
                                    DWORD_PTR dwUser, UINT fuEvent)
    {
        EventRequest request;
        request.period = std::chrono::milliseconds(uDelay);
        request.callback = lpTimeProc;
        request.user = dwUser;
        request.call = EventCall::SetEvent;
        request.resolution = uResolution;
        request.fuEvent = fuEvent;
        return request;
    }
    /// The request timeSetEventLead makes.
    static EventRequest forSetEventLead(UINT uDelay, UINT uResolution, LPTIMECALLBACK lpTimeProc,
                                        DWORD_PTR dwUser, UINT fuEvent,
                                        std::chrono::microseconds lead)
    {
        EventRequest request = forSetEvent(uDelay, uResolution, lpTimeProc, dwUser, fuEvent);
        request.lead = lead;
        request.call = EventCall::SetEventLead;
        return request;
    }
    /// The request timeSetEventNs makes.
    static EventRequest forSetEventNs(std::chrono::nanoseconds period,
                                      std::chrono::steady_clock::time_point firstDue,
                                      LPTIMECALLBACK lpTimeProc, DWORD_PTR dwUser,
                                      std::chrono::nanoseconds lead)
    {
        EventRequest request;
        request.period = period;
        request.firstDue = firstDue;
        request.lead = lead;
        request.callback = lpTimeProc;
        request.user = dwUser;
        request.call = EventCall::SetEventNs;
        return request;
    }
};

/// \name The service's operations
/// Every function is thread-safe.
/// @{

/// Fills *ptc with the supported period range [1, 1000000] ms. 97 when ptc is null or cbtc is
/// smaller than the record.
MMTIMER_PLATFORM_EXPORT MMRESULT timeGetDevCaps(TIMECAPS *ptc, UINT cbtc);
/// Counts one raise of uPeriod. 97 when uPeriod is outside the supported range.
MMTIMER_PLATFORM_EXPORT MMRESULT timeBeginPeriod(UINT uPeriod);
/// Ends one raise of uPeriod. 97 when uPeriod is outside the range or not raised.
MMTIMER_PLATFORM_EXPORT MMRESULT timeEndPeriod(UINT uPeriod);
/// Starts a periodic event as request asks: its first tick due at request.firstDue (unset: one
/// period after the call), then every request.period, each callback request.lead before its due
/// time, on the service thread, late ticks caught up by request.catchUp. The callback gets dw1 =
/// the tick's record and dw2 = its lead. Returns the event's identifier, or 0 when the
/// request breaks its call's rules (request.call: the millisecond calls' below, timeSetEventNs's
/// for the others), request.catchUp is no rule of CatchUp, or the service thread cannot be
/// started (every event call: nothing is made, and the next call tries again). Identifiers are
/// never reused while 2^32 further events have not been created, so a stale identifier cannot
/// reach a newer event.
MMTIMER_PLATFORM_EXPORT UINT timeCreateEvent(const EventRequest &request);
/// Starts a periodic event whose first tick is due uDelay ms from now, as timeCreateEvent with
/// EventRequest::forSetEvent. 0 when uDelay or uResolution is outside the range, lpTimeProc is
/// null, fuEvent is not TIME_PERIODIC, or the service thread cannot be started.
MMTIMER_PLATFORM_EXPORT UINT timeSetEvent(UINT uDelay, UINT uResolution, LPTIMECALLBACK lpTimeProc,
                                          DWORD_PTR dwUser, UINT fuEvent);
/// The same, but each tick's callback comes lead early: at its due time minus lead, which the
/// callback receives, so that it can hand the tick on ahead of time. 0 also when lead is
/// negative or not shorter than the period (uDelay ms). A lead of 0 runs as timeSetEvent.
MMTIMER_PLATFORM_EXPORT UINT timeSetEventLead(UINT uDelay, UINT uResolution,
                                              LPTIMECALLBACK lpTimeProc, DWORD_PTR dwUser,
                                              UINT fuEvent, std::chrono::microseconds lead);
/// Starts a periodic event whose first tick is due at firstDue and every period after it, each
/// callback lead before its due time, as timeCreateEvent with EventRequest::forSetEventNs. A
/// period that is no whole number of milliseconds (16666667 ns) does not drift. 0 when period <
/// kPeriodFloor or > kPeriodCeiling, lead is negative or not shorter than period, lpTimeProc is
/// null, or the service thread cannot be started. A firstDue in the past fires the ticks owed
/// at once, under CatchUp::BurstUnlessStalled.
MMTIMER_PLATFORM_EXPORT UINT timeSetEventNs(std::chrono::nanoseconds period,
                                            std::chrono::steady_clock::time_point firstDue,
                                            LPTIMECALLBACK lpTimeProc, DWORD_PTR dwUser,
                                            std::chrono::nanoseconds lead);
/// Cancels an event. 11 for an unknown or already killed identifier. See the header comment for
/// what is guaranteed on return.
MMTIMER_PLATFORM_EXPORT MMRESULT timeKillEvent(UINT uTimerID);
/// Changes the lead of a running event made with one, from the next tick it schedules on (the
/// tick already scheduled keeps its time): lead is clamped to [0, the lead the event was made
/// with], so a callback never comes earlier than the event's own lead allowed. For a caller that
/// learns how early it needs its ticks. 11 for an unknown identifier.
MMTIMER_PLATFORM_EXPORT MMRESULT timeAdjustLead(UINT uTimerID, std::chrono::nanoseconds lead);

/// Puts a running event on a new phase: its next tick is due at firstDue (on the steady clock
/// as it reads now) and every period after it. The identifier, the clock, the lead, the catch-up
/// rule and the count of ticks stay, so the next tick's index follows the last one fired. Once it
/// returns to any thread but the service thread, no callback of the old phase is running and
/// none comes. For a timer that starts its schedule again after a late call. 11 for an unknown
/// identifier.
MMRESULT timeReanchorEvent(UINT uTimerID, std::chrono::steady_clock::time_point firstDue);

/// The early wake (see the file's description), on by default: true wakes the service thread
/// ahead of each callback's time and spins to it, false sleeps to the time itself, costing less
/// CPU and delivering tens of microseconds later. Returns the setting it replaced. The
/// environment variable MMTIMER_EARLY_WAKE=off (or 0) starts the service with it off.
MMTIMER_PLATFORM_EXPORT bool timeSetServiceEarlyWake(bool on);

/// Opt-in, for busy machines: runs the service thread under SCHED_FIFO at priority (1 to 99; 0
/// returns it to the ordinary policy), as audio servers run theirs. Allowed without root when
/// the process's RLIMIT_RTPRIO is at least priority (`ulimit -r`, set for a group in
/// /etc/security/limits.d), or with CAP_SYS_NICE. False, with nothing changed, when the system
/// refuses or priority is out of range. Only the service thread gets it: handlers still run on
/// their own threads at their own priority. With three busy processes on two CPUs it cut the
/// ticks a 1 ms timer missed to a third, at twice the CPU per tick; on an idle machine it only
/// costs CPU.
MMTIMER_PLATFORM_EXPORT bool timeSetServicePriority(int priority);
/// @}

/// The seam: components call the service through the current TimerService, which is the real
/// service unless a test has installed another with ScopedTimerService.
/// The operations of the same names above define what each member must do. Every member that
/// a service implements is pure: a service says itself what it supports (one without leads
/// refuses a request with one, or runs it on time and names a lead of 0; one without
/// adjustments answers 97 to timeAdjustLead), so that no wrapper of another service loses an
/// argument by leaving a member out. Events are made
/// by timeCreateEvent alone; the calls that build a request are not virtual, so a service sees
/// every event as a request, its building call in request.call.
class TimerService {
public:
    virtual ~TimerService() = default; ///< Virtual: services are used through this base.
    /// As platform::timeGetDevCaps.
    virtual MMRESULT timeGetDevCaps(TIMECAPS *ptc, UINT cbtc) = 0;
    /// As platform::timeBeginPeriod.
    virtual MMRESULT timeBeginPeriod(UINT uPeriod) = 0;
    /// As platform::timeEndPeriod.
    virtual MMRESULT timeEndPeriod(UINT uPeriod) = 0;
    /// As platform::timeCreateEvent.
    virtual UINT timeCreateEvent(const EventRequest &request) = 0;
    /// As platform::timeKillEvent.
    virtual MMRESULT timeKillEvent(UINT uTimerID) = 0;
    /// As platform::timeAdjustLead.
    virtual MMRESULT timeAdjustLead(UINT uTimerID, std::chrono::nanoseconds lead) = 0;
    /// As platform::timeReanchorEvent.
    virtual MMRESULT timeReanchorEvent(UINT uTimerID,
                                       std::chrono::steady_clock::time_point firstDue) = 0;
    /// The service's clock, on which firstDue and the due times its callbacks name are read:
    /// std::chrono::steady_clock::now() for the real service. Thread-safe.
    virtual std::chrono::steady_clock::time_point now() const = 0;
    /// How far the service's boot-time clock is ahead of its steady one: how long the machine
    /// has slept, as the service has noticed it. A reading of the boot-time clock is now() plus
    /// this. A service that knows of no suspend answers 0. Thread-safe.
    virtual std::chrono::nanoseconds timeAsleep() const = 0;

    /// As platform::timeSetEvent: timeCreateEvent of EventRequest::forSetEvent.
    UINT timeSetEvent(UINT uDelay, UINT uResolution, LPTIMECALLBACK lpTimeProc, DWORD_PTR dwUser,
                      UINT fuEvent)
    {
        return timeCreateEvent(
            EventRequest::forSetEvent(uDelay, uResolution, lpTimeProc, dwUser, fuEvent));
    }
    /// As platform::timeSetEventLead: timeCreateEvent of EventRequest::forSetEventLead.
    UINT timeSetEventLead(UINT uDelay, UINT uResolution, LPTIMECALLBACK lpTimeProc,
                          DWORD_PTR dwUser, UINT fuEvent, std::chrono::microseconds lead)
    {
        return timeCreateEvent(
            EventRequest::forSetEventLead(uDelay, uResolution, lpTimeProc, dwUser, fuEvent, lead));
    }
    /// As platform::timeSetEventNs: timeCreateEvent of EventRequest::forSetEventNs.
    UINT timeSetEventNs(std::chrono::nanoseconds period,
                        std::chrono::steady_clock::time_point firstDue, LPTIMECALLBACK lpTimeProc,
                        DWORD_PTR dwUser, std::chrono::nanoseconds lead)
    {
        return timeCreateEvent(
            EventRequest::forSetEventNs(period, firstDue, lpTimeProc, dwUser, lead));
    }
};

/// The real service: the operations above.
MMTIMER_PLATFORM_EXPORT TimerService &systemTimerService();
/// The service components call: the real one unless a ScopedTimerService installed another.
MMTIMER_PLATFORM_EXPORT TimerService &currentTimerService();

/// Installs a service for its lifetime (tests). Not thread-safe against components in use.
class MMTIMER_PLATFORM_EXPORT ScopedTimerService {
public:
    /// Makes service the current one.
    explicit ScopedTimerService(TimerService &service);
    /// Puts the service it replaced back.
    ~ScopedTimerService();
    ScopedTimerService(const ScopedTimerService &) = delete;
    ScopedTimerService &operator=(const ScopedTimerService &) = delete;

private:
    TimerService *m_previous;
};

} // namespace platform
