// The benchmark's wrapper of the timer service: the real service, installed through the public
// seam, counting the callbacks it makes for the events made through it. Internal.
#pragma once

#include <mmtimer/TimerService.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>

// Each event made through it goes through a trampoline that counts its callback and calls the
// real one; every other call, and every other part of a request (its lead above all), goes to
// the real service as it came. Events are made on one thread (the GUI's); callbacks() may be read
// on any.
class CountingTimerService final : public platform::TimerService {
public:
    std::uint64_t callbacks() const { return m_callbacks.load(std::memory_order_relaxed); }

    platform::MMRESULT timeGetDevCaps(platform::TIMECAPS *ptc, platform::UINT cbtc) override
    {
        return platform::systemTimerService().timeGetDevCaps(ptc, cbtc);
    }
    platform::MMRESULT timeBeginPeriod(platform::UINT uPeriod) override
    {
        return platform::systemTimerService().timeBeginPeriod(uPeriod);
    }
    platform::MMRESULT timeEndPeriod(platform::UINT uPeriod) override
    {
        return platform::systemTimerService().timeEndPeriod(uPeriod);
    }
    platform::UINT timeCreateEvent(const platform::EventRequest &request) override
    {
        Event &e = m_events.emplace_back(Event{this, request.callback, request.user});
        platform::EventRequest counted = request;
        counted.callback = request.callback ? trampoline : nullptr;
        counted.user = reinterpret_cast<platform::DWORD_PTR>(&e);
        return platform::systemTimerService().timeCreateEvent(counted);
    }
    platform::MMRESULT timeKillEvent(platform::UINT uTimerID) override
    {
        return platform::systemTimerService().timeKillEvent(uTimerID);
    }
    platform::MMRESULT timeAdjustLead(platform::UINT uTimerID,
                                      std::chrono::nanoseconds lead) override
    {
        return platform::systemTimerService().timeAdjustLead(uTimerID, lead);
    }
    platform::MMRESULT timeReanchorEvent(platform::UINT uTimerID,
                                         std::chrono::steady_clock::time_point firstDue) override
    {
        return platform::systemTimerService().timeReanchorEvent(uTimerID, firstDue);
    }
    std::chrono::steady_clock::time_point now() const override
    {
        return platform::systemTimerService().now();
    }
    std::chrono::nanoseconds timeAsleep() const override
    {
        return platform::systemTimerService().timeAsleep();
    }

private:
    struct Event {
        CountingTimerService *service;
        platform::LPTIMECALLBACK callback;
        platform::DWORD_PTR user;
    };

    static void trampoline(platform::UINT id, platform::UINT msg, platform::DWORD_PTR user,
                           platform::DWORD_PTR dw1, platform::DWORD_PTR dw2)
    {
        const auto *e = reinterpret_cast<const Event *>(user);
        e->service->m_callbacks.fetch_add(1, std::memory_order_relaxed);
        e->callback(id, msg, e->user, dw1, dw2);
    }

    std::deque<Event> m_events; // one per event made, never moved
    std::atomic<std::uint64_t> m_callbacks{0};
};
