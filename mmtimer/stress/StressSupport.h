// Support for the stress tests: a checking wrapper around the real timer service, memory
// figures and event-loop helpers. Internal (test support).
#pragma once

#include <platform/TimerService.h>
#include <platform/testing/Wait.h>

#include <QString>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace stress {

using Clock = std::chrono::steady_clock;

// Forwards every call to the real service and watches its callbacks: each event's callback
// goes through a trampoline that counts its calls and notices one that starts after
// timeKillEvent has returned for it. Install it with platform::ScopedTimerService. Thread-safe.
class CheckingTimerService final : public platform::TimerService {
public:
    struct Event {
        std::atomic<platform::UINT> id{0}; // set once timeSetEvent has returned
        platform::UINT period = 0;
        Clock::time_point created;  // just before the real service was asked
        Clock::time_point killed{}; // just before timeKillEvent, or zero
        std::atomic<int> fired{0};
        std::atomic<bool> killReturned{false};
        std::atomic<int> noted{0}; // for the observer's own count
        platform::LPTIMECALLBACK callback = nullptr;
        platform::DWORD_PTR user = 0;
        // When set, runs on the service thread before the real callback with the tick's index.
        std::function<void(Event &, int index, Clock::time_point now)> observer;
    };

    ~CheckingTimerService() override;

    // Callbacks that started after their event's kill had returned. Must stay 0.
    int lateCallbacks() const { return m_late.load(); }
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
    platform::UINT timeSetEvent(platform::UINT uDelay, platform::UINT uResolution,
                                platform::LPTIMECALLBACK lpTimeProc, platform::DWORD_PTR dwUser,
                                platform::UINT fuEvent) override;
    platform::MMRESULT timeKillEvent(platform::UINT uTimerID) override;

private:
    static void trampoline(platform::UINT id, platform::UINT msg, platform::DWORD_PTR user,
                           platform::DWORD_PTR dw1, platform::DWORD_PTR dw2);

    mutable std::mutex m_mutex;
    std::deque<std::unique_ptr<Event>> m_events; // records outlive their events
    std::unordered_map<platform::UINT, Event *> m_byId;
    std::function<void(Event &, int, Clock::time_point)> m_observer;
    std::atomic<int> m_late{0};
};

// Resident set size of this process, in KiB.
long residentKiB();
// Heap bytes in use by the program (the sanitizer allocator's count in sanitizer builds, whose
// resident size includes memory quarantined or kept on purpose).
long heapInUseKiB();
// Which build this is: "", "address" or "thread".
const char *sanitizer();

// Runs the calling thread's event loop for the given time.
void spin(std::chrono::milliseconds duration);

// The platform's wait, so every test waits alike: QVERIFY(waitFor(done)).
using platform::testing::waitFor;

} // namespace stress
