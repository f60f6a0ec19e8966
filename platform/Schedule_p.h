// The schedule of periodic and single-shot events: their ticks, their order and their catch-up
// rules, in plain C++, with no clock of its own. Internal.
//
// Whoever owns the time drives it: the service thread (Scheduler) with the system's clocks,
// virtual time with its own two. The driver gives every reading of the time (now on the steady
// clock, and how far the boot-time clock is ahead of it), waits until nextFire() itself, and
// makes the callbacks of the ticks it takes; the schedule decides which ticks are due, in which
// order, and what each one stands for. Not thread-safe: the driver keeps it under its own lock.
#pragma once

#include <mmtimer/TimerService.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace platform {

class Schedule {
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;
    using Duration = Clock::duration;

    // What makes an event: a request as timeCreateEvent takes it, already checked.
    // firstDue, when unset, is one period after now.
    //
    // Adds an event and returns its identifier, never 0 and never one in use; identifiers go
    // up and wrap, so a stale one cannot reach a newer event for 2^32 events. now: the steady
    // clock as the driver reads it at the call.
    // id, when not 0, is the identifier to give it (a driver that shares identifiers between
    // schedules); 0 is returned when it is in use.
    UINT add(const EventRequest &request, TimePoint now, UINT id = 0);
    // Removes an event; false for an unknown identifier.
    bool remove(UINT id);
    // Re-anchors an event on a new phase: its next tick is due at firstDue (steady clock, as
    // it reads now) and every period after it, on the event's own clock. The identifier, the
    // clock, the lead, the catch-up rule and the tick count stay: the next tick's index is the
    // one after the last tick taken. False for an unknown identifier.
    bool reanchor(UINT id, TimePoint firstDue);
    // Changes an event's lead from the next tick it schedules on, clamped to [0, the lead it
    // was made with]. False for an unknown identifier.
    bool adjustLead(UINT id, Duration lead);

    // The boot-time clock is now asleep ahead of the steady one (it never goes back): the
    // boot-time events' ticks owed over the sleep come due, and the next tick of each such
    // event is the resume's catch-up. Returns how much the boot-time clock moved on.
    Duration setAsleep(Duration asleep);
    Duration asleep() const { return m_asleep; }

    // The steady time the earliest tick is to fire at (its due time less its lead), and its
    // event; none when no event has a tick to come.
    struct NextFire {
        TimePoint at;
        UINT id;
        Duration period; // the event's
    };
    std::optional<NextFire> nextFire() const;
    // The window that closes first, for a driver that shares its wakes: the tick's fire time
    // (start) and the latest instant its accuracy lets it fire at (end, platform::latestFire),
    // both steady; start == end for a precise tick. Every tick whose fire time has come by a
    // wake at or before end is taken with it (takeAllDue). None when no event has a tick to
    // come.
    struct Window {
        TimePoint start;
        TimePoint end;
        UINT id;
        Duration period; // the event's
    };
    std::optional<Window> nextWindow() const;

    // The earliest tick whose fire time is not after now, as its record, with the event's
    // next tick scheduled (by the catch-up rule, which may pass ticks over); none when no tick
    // is due. Ticks due together come in the order their events were made.
    std::optional<TickInfo> takeDue(TimePoint now);
    // Every tick due by now, in order, as takeDue() would give them one after the other.
    void takeAllDue(TimePoint now, std::vector<TickInfo> &out);

    // The callback and user value an event was made with; false for an unknown identifier.
    bool callback(UINT id, LPTIMECALLBACK &callback, DWORD_PTR &user) const;
    bool contains(UINT id) const { return m_events.count(id) != 0; }
    int size() const { return static_cast<int>(m_events.size()); }
    // The identifiers of every event, in the order they were made.
    std::vector<UINT> inCreationOrder() const;

    // An event taken out of one schedule to be added to another with all it is (its phase, its
    // tick count, its clock), as a timer that moves to another thread takes it along.
    class Detached {
    public:
        // The request that makes it again where its tick count cannot go (a service): its next
        // tick due at firstDue.
        EventRequest request() const;
        // Moves it on to a new phase, as reanchor() does in a schedule.
        void reanchor(TimePoint firstDue);

    private:
        friend class Schedule;
        EventRequest m_request; // what it was made with; firstDue: its next tick's, steady
        std::uint64_t m_next = 0, m_anchorIndex = 0, m_passed = 0;
        TimePoint m_steadyAnchor{}; // the due time of tick m_anchorIndex, on the steady clock
        Duration m_maxLead{0};
        bool m_spent = false, m_resumeOwed = false;
    };
    // Takes an event out; none for an unknown identifier.
    std::optional<Detached> detach(UINT id);
    // Adds a detached event under id; false when id is 0 or in use.
    bool attach(UINT id, const Detached &event);

private:
    struct Event {
        std::uint64_t seq;     // creation order: breaks ties between equal fire times
        std::uint64_t version; // moves on with every new fire time: older heap entries are stale
        ServiceClock clock;
        CatchUp catchUp;
        Accuracy accuracy; // the window each tick may fire in
        bool once;         // one tick, then spent
        bool spent;        // a single shot that has fired
        bool resumeOwed;   // the next tick taken is a resume's catch-up
        Duration period;
        Duration lead;    // how long before its due time a tick fires
        Duration maxLead; // the lead it was made with
        TimePoint anchor; // the due time of tick anchorIndex, on the event's own clock
        std::uint64_t anchorIndex;
        std::uint64_t next;   // the index of the next tick to fire
        std::uint64_t passed; // ticks passed over since the last tick taken
        LPTIMECALLBACK callback;
        DWORD_PTR user;

        TimePoint due() const
        {
            return anchor + period * static_cast<Duration::rep>(next - anchorIndex);
        }
    };
    struct HeapEntry {
        TimePoint fire; // steady: the tick's due time less the event's lead
        std::uint64_t seq;
        std::uint64_t version;
        UINT id;
    };
    static bool later(const HeapEntry &a, const HeapEntry &b)
    {
        return a.fire != b.fire ? a.fire > b.fire : a.seq > b.seq;
    }

    TimePoint steadyDue(const Event &event) const;
    TimePoint clockNow(const Event &event, TimePoint steadyNow) const;
    void schedule(UINT id, Event &event);
    bool catchUp(Event &event, TimePoint firesAt, TimePoint now);
    void dropStale() const; // stale entries go as they surface, a change no caller sees
    void rebuild();

    std::unordered_map<UINT, Event> m_events;
    mutable std::vector<HeapEntry> m_heap;
    UINT m_nextId = 1;
    std::uint64_t m_nextSeq = 0;
    Duration m_asleep{0};
    int m_windowed = 0; // events whose accuracy is not Precise
    // While there are any: every event by the end of its next tick's window, stale entries
    // dropped as they surface, as in m_heap.
    mutable std::vector<HeapEntry> m_windows;
};

} // namespace platform
