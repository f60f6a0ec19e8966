// A checking wrapper around the real timer service, for the stress tests of the service and of
// the components on it. Internal (test support).
#pragma once

#include <platform/TimerService_p.h>

#include <QStringList>
#include <QTest>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace platform::testing {

using Clock = std::chrono::steady_clock;

// Forwards every call to the real service and watches its callbacks: each event's callback
// goes through a trampoline that counts its calls, notices one that starts after timeKillEvent
// has returned for it, and checks each tick's due time against the one before. Install it with
// platform::ScopedTimerService. Thread-safe.
//
// What the service recorded, not the wall time a test waited, bounds its counts: a loaded
// machine may keep the service thread from the processor for a while, so ticks owed at a kill
// may never have fired. A test that must see every tick up to some moment waits for
// caughtUpTo() before the kill, then checks scheduleFaults() after it.
class CheckingTimerService final : public platform::TimerService {
public:
    struct Event {
        std::atomic<platform::UINT> id{0};    // set once the event call has returned
        platform::UINT period = 0;            // in ms; 0 for an event of no millisecond call
        std::chrono::nanoseconds periodNs{0}; // every event's
        std::chrono::nanoseconds leadNs{0};
        // The request's first due time; unset for a request without one (the millisecond
        // calls'), whose first tick is due one period after the service took the call.
        Clock::time_point firstDue{};
        Clock::time_point created;          // just before the real service was asked
        Clock::time_point made{};           // just after it answered
        Clock::time_point killed{};         // just before timeKillEvent, or zero
        Clock::time_point killReturnedAt{}; // just after it returned, or zero
        std::atomic<int> fired{0};
        std::atomic<bool> killReturned{false};
        std::atomic<int> noted{0};             // for the observer's own count
        std::chrono::microseconds lead{0};     // the lead in whole microseconds
        CheckingTimerService *owner = nullptr; // for the trampoline's counts
        // The due times the service named for the first and the latest tick (0 before any);
        // the latest is stored before the observer runs.
        std::atomic<std::int64_t> firstDueNs{0};
        std::atomic<std::int64_t> lastDueNs{0};
        // When the first callback started, to tell a stall before it from a wrong start.
        std::atomic<std::int64_t> firstCallNs{0};
        // Ticks the service passed over after a stall longer than kStallBound, as it should.
        std::atomic<int> skipped{0};
        // Faults: ticks passed over without such a stall, callbacks whose due time is not after
        // the one before (doubled or out of order), callbacks before their fire time (their due
        // time less the lead the service names, which may not exceed the event's).
        std::atomic<int> lost{0};
        // Re-anchored: the phase (ns) its ticks are checked on from the first tick on it; until
        // that tick, ticks of the old phase may still come and are not checked for gaps.
        std::atomic<std::int64_t> phaseNs{0};
        std::atomic<bool> reanchored{false};
        std::atomic<int> repeated{0};
        std::atomic<int> early{0};
        platform::LPTIMECALLBACK callback = nullptr;
        platform::DWORD_PTR user = 0;
        // When set, runs on the service thread before the real callback with the tick's index.
        std::function<void(Event &, int index, Clock::time_point now)> observer;

        // Every tick whose callback is due by t has had it, and the next one is due later.
        bool caughtUpTo(Clock::time_point t) const;
        // What the service got wrong with this event's ticks, one line each; empty when
        // nothing. After the kill: the callbacks counted tick for tick against the due times
        // the service named, the start against the creation, the last tick against the kill.
        QStringList scheduleFaults() const;
    };

    ~CheckingTimerService() override;

    // Callbacks that started after their event's kill had returned. Must stay 0.
    int lateCallbacks() const { return m_late.load(); }
    // Callbacks whose due time was not later than their event's previous one (a tick fired
    // twice or out of order), or, for an event with its own first due time, off its schedule
    // firstDue + k * period. Must stay 0.
    int misplacedTicks() const { return m_misplaced.load(); }
    int eventsCreated() const;
    // Every event made so far, in creation order; valid while this service lives.
    std::vector<Event *> events() const;
    // The record of an event by identifier, or null.
    Event *event(platform::UINT id) const;
    // Set before events are made: the observer given to each new event.
    void setObserver(std::function<void(Event &, int, Clock::time_point)> observer);

    platform::MMRESULT timeGetDevCaps(platform::TIMECAPS *ptc, platform::UINT cbtc) override;
    platform::MMRESULT timeBeginPeriod(platform::UINT uPeriod) override;
    platform::MMRESULT timeEndPeriod(platform::UINT uPeriod) override;
    // Forwards the request whole, with the trampoline and the record in place of the callback
    // and its user value.
    platform::UINT timeCreateEvent(const platform::EventRequest &request) override;
    platform::MMRESULT timeKillEvent(platform::UINT uTimerID) override;
    platform::MMRESULT timeAdjustLead(platform::UINT uTimerID,
                                      std::chrono::nanoseconds lead) override;
    // Forwarded; the event's schedule is checked on its new phase from the next tick on.
    platform::MMRESULT timeReanchorEvent(platform::UINT uTimerID,
                                         Clock::time_point firstDue) override;
    Clock::time_point now() const override;
    std::chrono::nanoseconds timeAsleep() const override;

private:
    // Records a new event and gives it the observer; the caller makes the real one.
    Event *addEvent(platform::LPTIMECALLBACK lpTimeProc, platform::DWORD_PTR dwUser);
    void registerId(Event *e, platform::UINT id);
    static void trampoline(platform::UINT id, platform::UINT msg, platform::DWORD_PTR user,
                           platform::DWORD_PTR dw1, platform::DWORD_PTR dw2);

    mutable std::mutex m_mutex;
    std::deque<std::unique_ptr<Event>> m_events; // records outlive their events
    std::unordered_map<platform::UINT, Event *> m_byId;
    std::function<void(Event &, int, Clock::time_point)> m_observer;
    std::atomic<int> m_late{0};
    std::atomic<int> m_misplaced{0};
};

// Checks that the real service has no event running and no resolution raised.
inline void expectServiceIdle()
{
    const auto stats = timerServiceStats();
    QCOMPARE(stats.activeEvents, 0);
    QCOMPARE(stats.raisedPeriods, 0);
}

} // namespace platform::testing
