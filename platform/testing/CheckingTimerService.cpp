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

UINT CheckingTimerService::timeSetEventLead(UINT uDelay, UINT uResolution,
                                            LPTIMECALLBACK lpTimeProc, DWORD_PTR dwUser,
                                            UINT fuEvent, std::chrono::microseconds lead)
{
    auto record = std::make_unique<Event>();
    record->period = uDelay;
    record->lead = lead;
    record->callback = lpTimeProc;
    record->user = dwUser;
    Event *e = record.get();
    {
        std::lock_guard lock(m_mutex);
        e->observer = m_observer;
        m_events.push_back(std::move(record));
    }
    e->created = Clock::now();
    const UINT id = systemTimerService().timeSetEventLead(
        uDelay, uResolution, lpTimeProc ? trampoline : nullptr, reinterpret_cast<DWORD_PTR>(e),
        fuEvent, lead);
    e->id.store(id);
    if (id != 0) {
        std::lock_guard lock(m_mutex);
        m_byId[id] = e;
    }
    return id;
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
        e->fired.fetch_add(1, std::memory_order_relaxed);
        return; // the user value may be gone: do not pass it on
    }
    e->lastDueNs.store(static_cast<std::int64_t>(dw1), std::memory_order_relaxed);
    const int index = e->fired.fetch_add(1, std::memory_order_relaxed);
    if (e->observer)
        e->observer(*e, index, now);
    e->callback(id, msg, e->user, dw1, dw2);
}

} // namespace platform::testing
