#include "platform/testing/CheckingTimerService.h"

#include <algorithm>
#include <cstdio>

namespace platform::testing {
namespace {

std::int64_t nsOf(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::int64_t nsOf(std::chrono::nanoseconds d)
{
    return d.count();
}

Clock::time_point timeOf(std::int64_t ns)
{
    return Clock::time_point(
        std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
}

} // namespace

bool CheckingTimerService::Event::caughtUpTo(Clock::time_point t) const
{
    const std::int64_t last = lastDueNs.load(std::memory_order_relaxed);
    if (last == 0)
        return false;
    const std::int64_t nextFires = last + periodNs.count() - leadNs.count();
    return nextFires > nsOf(t);
}

QStringList CheckingTimerService::Event::scheduleFaults() const
{
    QStringList faults;
    const std::int64_t step = periodNs.count();
    const std::int64_t ahead = leadNs.count();
    const QString name = QStringLiteral("event of %1 ns: ").arg(step);
    if (lost.load())
        faults << name + QStringLiteral("%1 ticks passed over without a stall").arg(lost.load());
    if (repeated.load())
        faults << name +
                      QStringLiteral("%1 callbacks not after the tick before").arg(repeated.load());
    if (early.load())
        faults << name + QStringLiteral("%1 callbacks before their time").arg(early.load());
    const std::int64_t first = firstDueNs.load(), last = lastDueNs.load();
    if (first == 0)
        return faults;
    // Each callback stands for one tick: what fired spans the due times named, less the ticks
    // a stall passed over. A doubled tick or a lost one breaks this even where the due times
    // themselves were right.
    const long long span = (last - first) / step + 1 - skipped.load();
    if (fired.load() != span)
        faults << name + QStringLiteral("%1 callbacks for %2 ticks from the first due time to "
                                        "the last")
                             .arg(fired.load())
                             .arg(span);
    // The schedule starts when the service is asked: tick 1 is due a period after a moment
    // between the call and its return, unless a stall before it passed it over. An event with
    // its own first due time is held to that by the trampoline instead.
    const bool ownFirstDue = firstDue != Clock::time_point{};
    const Clock::time_point begun = timeOf(first - step);
    const bool stalledFirst = firstCallNs.load() - (nsOf(created) + step - ahead) >
                              nsOf(std::chrono::nanoseconds(kStallBound));
    const auto us = [](Clock::duration d) {
        return static_cast<long long>(
            std::chrono::duration_cast<std::chrono::microseconds>(d).count());
    };
    if (!ownFirstDue && (begun < created || (begun > made && !stalledFirst)))
        faults << name + QStringLiteral("the first tick is due %1 us after the call, which took "
                                        "%2 us")
                             .arg(us(timeOf(first) - created))
                             .arg(us(made - created));
    // No tick fires once the kill has returned, so none was due (less the lead) after it.
    if (killReturnedAt != Clock::time_point{} && timeOf(last - ahead) > killReturnedAt)
        faults << name + QStringLiteral("a tick fired that was due after the kill returned");
    return faults;
}

CheckingTimerService::~CheckingTimerService() = default;

int CheckingTimerService::eventsCreated() const
{
    std::lock_guard lock(m_mutex);
    return static_cast<int>(m_events.size());
}

std::vector<CheckingTimerService::Event *> CheckingTimerService::events() const
{
    std::lock_guard lock(m_mutex);
    std::vector<Event *> out;
    for (const auto &e : m_events)
        out.push_back(e.get());
    return out;
}

CheckingTimerService::Event *CheckingTimerService::event(UINT id) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_byId.find(id);
    return it == m_byId.end() ? nullptr : it->second;
}

void CheckingTimerService::setObserver(std::function<void(Event &, int, Clock::time_point)> o)
{
    std::lock_guard lock(m_mutex);
    m_observer = std::move(o);
}

MMRESULT CheckingTimerService::timeGetDevCaps(TIMECAPS *ptc, UINT cbtc)
{
    return systemTimerService().timeGetDevCaps(ptc, cbtc);
}

MMRESULT CheckingTimerService::timeBeginPeriod(UINT uPeriod)
{
    return systemTimerService().timeBeginPeriod(uPeriod);
}

MMRESULT CheckingTimerService::timeEndPeriod(UINT uPeriod)
{
    return systemTimerService().timeEndPeriod(uPeriod);
}

CheckingTimerService::Event *CheckingTimerService::addEvent(LPTIMECALLBACK lpTimeProc,
                                                            DWORD_PTR dwUser)
{
    auto record = std::make_unique<Event>();
    record->owner = this;
    record->callback = lpTimeProc;
    record->user = dwUser;
    Event *e = record.get();
    std::lock_guard lock(m_mutex);
    e->observer = m_observer;
    m_events.push_back(std::move(record));
    return e;
}

void CheckingTimerService::registerId(Event *e, UINT id)
{
    e->id.store(id);
    if (id != 0) {
        std::lock_guard lock(m_mutex);
        m_byId[id] = e;
    }
}

UINT CheckingTimerService::timeCreateEvent(const EventRequest &request)
{
    Event *e = addEvent(request.callback, request.user);
    const auto wholeMs = std::chrono::duration_cast<std::chrono::milliseconds>(request.period);
    const bool ms = request.call == EventCall::SetEvent || request.call == EventCall::SetEventLead;
    e->period = ms ? static_cast<UINT>(wholeMs.count()) : 0;
    e->periodNs = request.period;
    e->lead = std::chrono::duration_cast<std::chrono::microseconds>(request.lead);
    e->leadNs = request.lead;
    e->firstDue = request.firstDue.value_or(Clock::time_point{});
    EventRequest forwarded = request;
    forwarded.callback = request.callback ? trampoline : nullptr;
    forwarded.user = reinterpret_cast<DWORD_PTR>(e);
    e->created = Clock::now();
    registerId(e, systemTimerService().timeCreateEvent(forwarded));
    e->made = Clock::now();
    return e->id.load();
}

Clock::time_point CheckingTimerService::now() const
{
    return systemTimerService().now();
}

std::chrono::nanoseconds CheckingTimerService::timeAsleep() const
{
    return systemTimerService().timeAsleep();
}

MMRESULT CheckingTimerService::timeAdjustLead(UINT uTimerID, std::chrono::nanoseconds lead)
{
    return systemTimerService().timeAdjustLead(uTimerID, lead);
}

MMRESULT CheckingTimerService::timeReanchorEvent(UINT uTimerID, Clock::time_point firstDue)
{
    Event *e = event(uTimerID);
    const MMRESULT result = systemTimerService().timeReanchorEvent(uTimerID, firstDue);
    if (e && result == TIMERR_NOERROR) {
        e->phaseNs.store(nsOf(firstDue), std::memory_order_relaxed);
        e->reanchored.store(true, std::memory_order_release);
    }
    return result;
}

MMRESULT CheckingTimerService::timeKillEvent(UINT uTimerID)
{
    Event *e = event(uTimerID);
    if (e)
        e->killed = Clock::now();
    const MMRESULT result = systemTimerService().timeKillEvent(uTimerID);
    if (e && result == TIMERR_NOERROR) {
        e->killReturnedAt = Clock::now();
        e->killReturned.store(true, std::memory_order_release);
    }
    return result;
}

void CheckingTimerService::trampoline(UINT id, UINT msg, DWORD_PTR user, DWORD_PTR dw1,
                                      DWORD_PTR dw2)
{
    auto *e = reinterpret_cast<Event *>(user);
    const auto now = Clock::now();
    if (e->killReturned.load(std::memory_order_acquire)) {
        std::fprintf(stderr, "callback of event %u ran after its kill returned\n", id);
        e->owner->m_late.fetch_add(1, std::memory_order_relaxed);
        e->fired.fetch_add(1, std::memory_order_relaxed);
        return; // the user value may be gone: do not pass it on
    }
    // One callback at a time per service thread: the tick before is this thread's own record.
    const auto due = msg == 0 ? dueNsOf(dw1) : static_cast<std::int64_t>(dw1);
    const std::int64_t at = nsOf(now);
    const std::int64_t periodNs = e->periodNs.count();
    const std::int64_t leadNs = e->leadNs.count();
    // The lead the service names for this tick (the event's, or less after timeAdjustLead) is
    // the tick's fire time: never a callback before it, nor a lead beyond the event's.
    const auto named = static_cast<std::int64_t>(dw2);
    if (named > leadNs || at < due - named)
        e->early.fetch_add(1, std::memory_order_relaxed);
    const std::int64_t previous = e->lastDueNs.load(std::memory_order_relaxed);
    const bool reanchored = e->reanchored.load(std::memory_order_acquire);
    const std::int64_t phase = e->phaseNs.load(std::memory_order_relaxed);
    // Unsigned: firstDue may lie further back than the signed range reaches.
    const auto onPhase = [&](std::int64_t from) {
        return (static_cast<std::uint64_t>(due) - static_cast<std::uint64_t>(from)) %
                   static_cast<std::uint64_t>(periodNs) ==
               0;
    };
    // The first tick on a new phase ends the re-anchor; the old phase's last ones go unchecked.
    const bool newPhase = reanchored && periodNs > 0 && onPhase(phase);
    if (newPhase)
        e->reanchored.store(false, std::memory_order_relaxed);
    const bool offSchedule =
        !reanchored && periodNs > 0 &&
        (phase != 0 ? !onPhase(phase)
                    : e->firstDue != Clock::time_point{} && !onPhase(nsOf(e->firstDue)));
    if ((e->fired.load(std::memory_order_relaxed) > 0 && due <= previous) || offSchedule) {
        std::fprintf(stderr, "event %u: tick due at %lld ns after one due at %lld ns%s\n", id,
                     static_cast<long long>(due), static_cast<long long>(previous),
                     offSchedule ? ", off its schedule" : "");
        e->owner->m_misplaced.fetch_add(1, std::memory_order_relaxed);
    }
    if (previous == 0) {
        e->firstDueNs.store(due, std::memory_order_relaxed);
        e->firstCallNs.store(at, std::memory_order_relaxed);
    } else if (due <= previous) {
        e->repeated.fetch_add(1, std::memory_order_relaxed);
    } else if (due - previous != periodNs && !reanchored) {
        // Passing over ticks is right only after a stall: the service saw the next tick more
        // than kStallBound late, and this callback started later still.
        const auto missing = static_cast<int>((due - previous) / periodNs - 1);
        const bool stalled =
            at - (previous + periodNs - leadNs) > nsOf(std::chrono::nanoseconds(kStallBound));
        if (stalled && (due - previous) % periodNs == 0)
            e->skipped.fetch_add(missing, std::memory_order_relaxed);
        else
            e->lost.fetch_add(std::max(missing, 1), std::memory_order_relaxed);
    }
    e->lastDueNs.store(due, std::memory_order_relaxed);
    const int index = e->fired.fetch_add(1, std::memory_order_relaxed);
    if (e->observer)
        e->observer(*e, index, now);
    e->callback(id, msg, e->user, dw1, dw2);
}

} // namespace platform::testing
