// A scripted timer service for tests: records every call, returns scripted results and fires
// callbacks only when the test says so. Internal (test support).
#pragma once

#include <mmtimer/TimerService.h>

#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

namespace platform::testing {

class ScriptedTimerService final : public TimerService {
public:
    enum Op { GetDevCaps, BeginPeriod, EndPeriod, SetEvent, KillEvent, ReanchorEvent };

    // Queues the result of the next call of Op. Unscripted calls succeed: 0, or for SetEvent a
    // fresh identifier, for KillEvent 0 when the identifier is live and 11 otherwise.
    void script(Op op, UINT result);
    // The period range that GetDevCaps reports.
    void setCaps(UINT min, UINT max);

    // Calls made so far, as "timeBeginPeriod(500)", "timeSetEvent(500,500,1)" (delay,
    // resolution, event type), "timeSetEventLead(500,500,1,250)" (the same and the lead in
    // microseconds), "timeSetEventNs(16666667,250000)" (period and lead in nanoseconds),
    // "timeCreateEvent(16666667,250000,BurstUnlessStalled)" (the same and the catch-up rule),
    // "timeKillEvent(3)", "timeEndPeriod(500)", "timeGetDevCaps". An event is logged as the call
    // that built its request. Every event call takes its result from the SetEvent script.
    QStringList calls() const;
    QStringList takeCalls();

    // A single shot's event fires once: later fires return false and call nothing.
    // Fires the callback of a live event once on the calling thread, naming dueNs as the tick's
    // due time and leadNs as its lead. False when not live.
    bool fire(UINT id, std::int64_t dueNs = 0, std::int64_t leadNs = 0);
    // Fires the callback of tick.id once with that record as it stands (index, ticks passed
    // over, a resume's catch-up), as a service after a stall or a sleep would.
    bool fire(const TickInfo &tick);
    // Every timeAdjustLead call so far, in order: (identifier, lead in ns). Kept apart from
    // calls(), as they follow the ticks fired rather than the test's own calls.
    QList<std::pair<UINT, std::int64_t>> leadAdjustments() const;
    // Fires every live event once, in creation order; returns how many fired.
    int fireAll();
    // Identifiers of the events created and not killed.
    QList<UINT> liveEvents() const;
    // Begin calls not matched by an end call, per period (successful begins only).
    std::map<UINT, int> raised() const;
    // The user value of every event call so far, failed ones included, in call order.
    QList<DWORD_PTR> userValues() const;
    // The first due time id's request named; the epoch for an event whose request named none
    // (the millisecond calls'), or for no event.
    std::chrono::steady_clock::time_point firstDue(UINT id) const;
    // The request that made id, as it came; none for no event.
    std::optional<EventRequest> request(UINT id) const;

    MMRESULT timeGetDevCaps(TIMECAPS *ptc, UINT cbtc) override;
    MMRESULT timeBeginPeriod(UINT uPeriod) override;
    MMRESULT timeEndPeriod(UINT uPeriod) override;
    // Accepts any request unless scripted otherwise: the checks are the real service's.
    UINT timeCreateEvent(const EventRequest &request) override;
    MMRESULT timeKillEvent(UINT uTimerID) override;
    // Accepted for a live event and recorded (leadAdjustments()); 11 otherwise.
    MMRESULT timeAdjustLead(UINT uTimerID, std::chrono::nanoseconds lead) override;
    // Recorded in calls() as "timeReanchorEvent(id)"; the event's next tick is read on the new
    // phase. 11 for an event not live.
    MMRESULT timeReanchorEvent(UINT uTimerID,
                               std::chrono::steady_clock::time_point firstDue) override;
    // The steady clock, or the reading setNow() holds: ticks come only from fire(), with the
    // due times the test names.
    std::chrono::steady_clock::time_point now() const override;
    // Holds now() at t, as a clock of the test's that moves only when set again, so that a
    // timer's lateness and the schedules it makes anew follow the script, not the real time the
    // test takes; none puts the real steady clock back.
    void setNow(std::optional<std::chrono::steady_clock::time_point> t);
    // 0: the machine never sleeps here.
    std::chrono::nanoseconds timeAsleep() const override;

private:
    struct Live {
        LPTIMECALLBACK callback;
        DWORD_PTR user;
        std::uint64_t fired = 0; // the next tick's index
        // The phase the test's due times are read on: tick anchorIndex is due at anchor (the
        // request's first due time, a re-anchor's, or else the first due time a test names).
        std::optional<std::chrono::steady_clock::time_point> anchor;
        std::uint64_t anchorIndex = 0;
        std::chrono::nanoseconds period{0};
        bool once = false; // a single shot's: it fires once, as a service fires it
    };
    bool next(Op op, UINT &result);
    void record(const QString &call);

    mutable std::mutex m_mutex;
    std::map<Op, std::deque<UINT>> m_script;
    std::map<UINT, Live> m_live;
    std::map<UINT, int> m_raised;
    QStringList m_calls;
    QList<DWORD_PTR> m_userValues;
    std::map<UINT, EventRequest> m_requests;
    QList<std::pair<UINT, std::int64_t>> m_leadAdjustments;
    std::optional<std::chrono::steady_clock::time_point> m_now;
    TIMECAPS m_caps{kServicePeriodMin, kServicePeriodMax};
    UINT m_nextId = 1;
};

} // namespace platform::testing
