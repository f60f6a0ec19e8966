#include "platform/testing/CheckingTimerService.h"

#include <cstdio>

namespace platform::testing {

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

UINT CheckingTimerService::timeSetEvent(UINT uDelay, UINT uResolution, LPTIMECALLBACK lpTimeProc,
                                        DWORD_PTR dwUser, UINT fuEvent)
{
    return timeSetEventLead(uDelay, uResolution, lpTimeProc, dwUser, fuEvent,
                            std::chrono::microseconds(0));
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

UINT CheckingTimerService::timeSetEventLead(UINT uDelay, UINT uResolution,
                                            LPTIMECALLBACK lpTimeProc, DWORD_PTR dwUser,
                                            UINT fuEvent, std::chrono::microseconds lead)
{
    Event *e = addEvent(lpTimeProc, dwUser);
    e->period = uDelay;
    e->periodNs = std::chrono::milliseconds(uDelay);
    e->lead = lead;
    e->leadNs = lead;
    e->created = Clock::now();
    registerId(e, systemTimerService().timeSetEventLead(
                      uDelay, uResolution, lpTimeProc ? trampoline : nullptr,
                      reinterpret_cast<DWORD_PTR>(e), fuEvent, lead));
    return e->id.load();
}

UINT CheckingTimerService::timeSetEventNs(std::chrono::nanoseconds period,
                                          Clock::time_point firstDue, LPTIMECALLBACK lpTimeProc,
                                          DWORD_PTR dwUser, std::chrono::nanoseconds lead)
{
    Event *e = addEvent(lpTimeProc, dwUser);
    e->periodNs = period;
    e->leadNs = lead;
    e->firstDue = firstDue;
    e->created = Clock::now();
    registerId(e, systemTimerService().timeSetEventNs(period, firstDue,
                                                      lpTimeProc ? trampoline : nullptr,
                                                      reinterpret_cast<DWORD_PTR>(e), lead));
    return e->id.load();
}

MMRESULT CheckingTimerService::timeKillEvent(UINT uTimerID)
{
    Event *e = event(uTimerID);
    if (e)
        e->killed = Clock::now();
    const MMRESULT result = systemTimerService().timeKillEvent(uTimerID);
    if (e && result == TIMERR_NOERROR)
        e->killReturned.store(true, std::memory_order_release);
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
    // Only the service thread runs an event's callbacks, one at a time: lastDueNs is its own.
    const auto due = static_cast<std::int64_t>(dw1);
    const std::int64_t previous = e->lastDueNs.load(std::memory_order_relaxed);
    // Unsigned: firstDue may lie further back than the signed range reaches.
    const bool offSchedule = e->firstDue != Clock::time_point{} && e->periodNs.count() > 0 &&
                             (static_cast<std::uint64_t>(due) -
                              static_cast<std::uint64_t>(e->firstDue.time_since_epoch().count())) %
                                     static_cast<std::uint64_t>(e->periodNs.count()) !=
                                 0;
    if ((e->fired.load(std::memory_order_relaxed) > 0 && due <= previous) || offSchedule) {
        std::fprintf(stderr, "event %u: tick due at %lld ns after one due at %lld ns%s\n", id,
                     static_cast<long long>(due), static_cast<long long>(previous),
                     offSchedule ? ", off its schedule" : "");
        e->owner->m_misplaced.fetch_add(1, std::memory_order_relaxed);
    }
    e->lastDueNs.store(due, std::memory_order_relaxed);
    const int index = e->fired.fetch_add(1, std::memory_order_relaxed);
    if (e->observer)
        e->observer(*e, index, now);
    e->callback(id, msg, e->user, dw1, dw2);
}

} // namespace platform::testing
