// TickCore: how a timer's ticks travel from the service thread to the thread the timer belongs
// to, written once for TMMTimer and mmtimer::Timer. Internal.
//
// It owns the timer's hidden window (which follows the timer across threads) and the tick record
// the window carries. The service's callback counts a tick there, arms the pending flag and
// posts one message, all in one post under the window's lock; on the timer's thread each
// message calls the timer's handler when the flag is armed and a tick is waiting that no earlier
// call took (or the last call raised). Ticks that fire during a call are absorbed by it; a
// handler's own event loop enters it again for a new tick, down to kMaxNesting calls; while the
// error report of a raising call is open, ticks wait. The timer kills its event and then calls
// discard(), after which no tick of that event calls it.
//
// Each call is planned from the ticks taken by the timer's missed-tick policy (Merge, the
// default and TMMTimer's only one, makes one call for them all): the service's record of each
// tick names its index, its due time, the ticks it stands for and those a stall passed over,
// so the core works none of them out again; from them it gives each call of a row its own due
// time, drops late ticks, or starts the schedule again after a late call (Slip: the same
// event re-anchored one period after it). It also keeps the calls' statistics, in fixed
// storage.
//
// With a lead, the lead asked for is a ceiling: the core watches how long each tick took from
// the moment the service meant to fire it to the call (the hand-over), and asks the service
// (timeAdjustLead) for a lead of a high quantile of the recent hand-overs plus a small margin,
// so that the call spins only for what the hand-over did not take.
#pragma once

#include <mmtimer/LatenessHistogram_p.h>
#include <mmtimer/Limits.h>
#include <mmtimer/Ticks_p.h>
#include <mmtimer/TimerEvent_p.h>
#include <mmtimer/TimerService.h>
#include <platform/Messaging.h>
#include <platform/ThreadWake.h>

#include <QPointer>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

// The private message posted once per tick to a timer's hidden window.
inline constexpr platform::UINT WM_MMTIMER = platform::WM_USER + 100;
static_assert(WM_MMTIMER == 1124);
// Posted once per resume the service reports (TIME_RESUMED): WParam and LParam carry the low and
// high halves of how long the machine slept, in ns.
inline constexpr platform::UINT WM_MMTIMER_RESUMED = platform::WM_USER + 101;
// Posted by a timer on the thread's own wake as it moves to another thread: its window, which
// moves with it, delivers it there, where the event is made again (TimerEvent::arriveOnThread).
inline constexpr platform::UINT WM_MMTIMER_ARRIVED = platform::WM_USER + 102;

namespace mmtimer::detail {

// What the service's callback leaves for the timer's thread: the ticks fired as the service's
// records name them (what each stands for, what the service passed over), the index, due time
// and lead of the latest, and the pending flag. One writer at a time, the callback's post under
// the window's lock (PostMessageWriting), so a write never meets the window's destruction; the
// timer's thread reads it without a lock, and a tick costs the one lock of its post.
//
// Its guarantees, which the call's rules rest on:
// - the flag is set after the tick is counted, with release: a call that sees the flag set sees
//   that tick's count and due time too, and the message can never be handled before its own
//   tick has armed it;
// - take() reads the count, the due time and the lead as one step against the writer (a
//   sequence lock: the writer makes the sequence odd while it writes, the reader retries until
//   it reads one even sequence on both sides): the due time and lead it returns are those of the
//   latest tick it took, and a tick counted meanwhile is the next take's, with its own due time.
class TickRecord {
public:
    // One callback's record (platform::TickInfo), as the timer's thread needs it: the due time
    // in steady_clock nanoseconds (0 when unknown), how long before it the service meant to
    // fire it, its index, the ticks it stands for and those of them the service passed over,
    // and whether they were owed over a sleep.
    struct Tick {
        std::int64_t dueNs = 0;
        std::int64_t leadNs = 0;
        std::int64_t index = 0;
        std::uint64_t ticks = 1;
        std::uint64_t passedOver = 0;
        bool resumed = false;
    };
    // What a take hands the call, over the callbacks no earlier take had: the ticks they stand
    // for, those of them passed over by a stall (not a sleep's, which are owed), whether one
    // was a resume's catch-up, and the latest callback's record.
    struct Taken {
        std::uint64_t ticks = 0;
        std::uint64_t passedOver = 0;
        bool resumed = false;
        Tick latest;
    };

    // The writer PostMessageWriting runs: record is a TickRecord, tick a Tick.
    static void write(void *record, const void *tick);
    // The writer on the timer's own thread (its thread's own wake). Never at the same time as
    // the other writer: an event is made by one of them.
    void countHere(const Tick &tick) { count(tick); }

    // The timer's thread, from here down.
    bool pending() const { return m_pending.load(std::memory_order_acquire); }
    // After a call: the ticks fired during it were absorbed by it.
    void disarm() { m_pending.store(false, std::memory_order_release); }
    // The ticks counted since the last take, and the latest tick; they are taken from then on.
    Taken take();
    // Drops the ticks counted so far, as if taken, and leaves the flag as it is.
    void skip() { take(); }
    // Callbacks counted and not yet taken (tests).
    std::uint64_t untaken() const { return m_fired.load(std::memory_order_acquire) - m_taken; }

private:
    void count(const Tick &tick);

    std::atomic<std::uint64_t> m_sequence{0}; // odd while a write is under way
    std::atomic<std::uint64_t> m_fired{0};    // callbacks counted, ever
    std::atomic<std::uint64_t> m_ticks{0};    // the ticks they stood for, ever
    std::atomic<std::uint64_t> m_passed{0};   // of those, passed over by a stall
    std::atomic<std::uint64_t> m_resumed{0};  // callbacks that were a resume's catch-up
    std::atomic<std::int64_t> m_dueNs{0};     // of the latest callback counted
    std::atomic<std::int64_t> m_leadNs{0};
    std::atomic<std::int64_t> m_index{0};
    std::atomic<bool> m_pending{false};
    // Of the counts above, what the timer's thread has taken.
    std::uint64_t m_taken = 0;
    std::uint64_t m_ticksTaken = 0;
    std::uint64_t m_passedTaken = 0;
    std::uint64_t m_resumedTaken = 0;
};

// The lead in effect of a timer with a lead: it follows the hand-overs observed (each from the
// moment the service meant to fire a tick to the call), as the kRank-th longest of the last
// kWindow of them (about their 90th percentile: a tick late now and then costs less than a
// spin on every tick) plus kMargin, within [0, the ceiling]. Until kMinSamples were seen the
// ceiling holds. Owner's thread only.
class LeadFollower {
public:
    static constexpr int kWindow = 64;
    static constexpr int kRank = 7;
    static constexpr int kMinSamples = 16;
    static constexpr std::chrono::nanoseconds kMargin{5'000};
    // How far the wanted lead must move from the one in effect before the service is asked
    // again, so that a steady hand-over costs no call at all.
    static constexpr std::chrono::nanoseconds kStep{2'000};

    // Forgets every hand-over seen; the lead in effect is the ceiling again.
    void reset(std::chrono::nanoseconds ceiling);
    // One hand-over. Returns the lead to ask the service for when it moved by kStep or more
    // (the caller then calls accept() if the service took it); otherwise 0: nothing to ask. A
    // lead of 0 to ask for is returned as 1 ns.
    std::chrono::nanoseconds note(std::chrono::nanoseconds took);
    void accept(std::chrono::nanoseconds lead) { m_inEffect = lead; }
    std::chrono::nanoseconds inEffect() const { return m_inEffect; }
    std::chrono::nanoseconds ceiling() const { return m_ceiling; }

private:
    std::chrono::nanoseconds m_ceiling{0};
    std::chrono::nanoseconds m_inEffect{0};
    std::array<std::int64_t, kWindow> m_took{}; // ns, a ring
    int m_next = 0;                             // where the next one goes
    int m_count = 0;                            // how many it holds, kWindow at most
};

class TickCore {
public:
    using Clock = std::chrono::steady_clock;

    // How deep a handler that runs its own event loop may be entered again (Limits.h).
    static constexpr int kMaxNesting = mmtimer::kMaxNesting;

    // On the owner's thread. owner: the timer, which the window follows to other threads and
    // which the error report names as sender; who: its class, as warnings name it. handled:
    // whether anyone would take a tick now. call: the handler call; it may destroy the owner,
    // and this core with it.
    TickCore(QObject *owner, const char *who, std::function<bool()> handled,
             std::function<void()> call);
    // Destroys the window: ticks still queued for it are never delivered.
    ~TickCore();
    TickCore(const TickCore &) = delete;
    TickCore &operator=(const TickCore &) = delete;

    // What every event of this timer is made with: the service calls Callback with user().
    static void Callback(platform::UINT uTimerID, platform::UINT uMsg, platform::DWORD_PTR dwUser,
                         platform::DWORD_PTR dw1, platform::DWORD_PTR dw2);
    // The same for an event on the thread's own wake, which calls it on the timer's thread with
    // the core itself (directUser()): each record is counted, and the records of a wake are
    // handled at its TIME_DELIVER, with no post.
    static void ThreadCallback(platform::UINT uTimerID, platform::UINT uMsg,
                               platform::DWORD_PTR dwUser, platform::DWORD_PTR dw1,
                               platform::DWORD_PTR dw2);
    platform::DWORD_PTR directUser() { return reinterpret_cast<platform::DWORD_PTR>(this); }
    platform::DWORD_PTR user() const { return m_window; }
    platform::HWND window() const { return m_window; }
    QObject *owner() const { return m_owner; }
    // The timer's event at the service: every start and stop goes through it.
    TimerEvent &event() { return m_timerEvent; }
    const TimerEvent &event() const { return m_timerEvent; }

    // How early the event about to be made hands its ticks over, at most; the call then waits
    // out the rest in a spin, bounded by this lead. Forgets the hand-overs watched so far.
    void setLead(std::chrono::nanoseconds lead);
    // After the event was made: with a lead, it follows the hand-overs, through the service and
    // identifier of event().
    void started();
    // The lead the service last took (the ceiling until it took one).
    std::chrono::nanoseconds leadInEffect() const { return m_follower.inEffect(); }
    // Before a start. A thread that runs no event loop would never deliver a tick: the first
    // start there warns, as QTimer does, naming who (the class).
    void checkEventLoop();
    // After the service killed the event: the ticks it left unhandled are dropped, and messages
    // still queued call nothing; a row of calls under way ends.
    void discard();
    // The same for Slip's re-anchored event, once no callback of the old phase runs: only the
    // ticks go.
    void dropQueued();

    // During a call: the ticks it stands for, and the due time of the latest of them (the
    // epoch when the service did not say). Outside a call: 0 and the epoch.
    std::int64_t expirations() const { return m_figures.expirations; }
    Clock::time_point dueTime() const { return m_figures.due; }
    // During a call: when it started minus its due time (0 when the due time is unknown), and
    // the index of the latest tick it stands for, from 0 after the start. Outside: 0 and -1.
    std::chrono::nanoseconds lateness() const { return m_figures.lateness; }
    std::int64_t tickIndex() const { return m_figures.index; }

    using Policy = MissedTicks;
    // From the next message on. limit: Burst's longest row (1 or more); tolerance: DropLate's.
    void setPolicy(Policy policy, int limit, std::chrono::nanoseconds tolerance);
    // Ticks counted as missed are passed to missed after the calls that follow them (unless
    // those stopped the timer), last; it may destroy the owner. Slip's new event, when the
    // service refused it, is passed to slipFailed: the timer is inactive then.
    void setMissedHandler(std::function<void(std::uint64_t count)> missed);
    void setSlipFailedHandler(std::function<void(const TimerEvent::Result &)> slipFailed);
    // A single shot's one tick that calls nothing (DropLate dropped it): ended is called
    // first, to stop the timer, then the tick is reported missed.
    void setEndedHandler(std::function<void()> ended) { m_ended = std::move(ended); }

    // Since started() or resetStatistics(); kept only while enabled.
    CallStatistics statistics() const;
    void resetStatistics();
    void setStatisticsEnabled(bool enabled) { m_statsEnabled = enabled; }
    bool statisticsEnabled() const { return m_statsEnabled; }
    // During a call: whether the ticks it stands for were owed over a sleep (a boot-time
    // event's first call after a resume). Its lateness is the sleep's, not the hand-over's:
    // whatever keeps lateness statistics leaves such a call out.
    bool afterResume() const { return m_figures.afterResume; }

    // Called on the owner's thread, in tick order, once per resume the service reports, with
    // how long the machine slept; it may destroy the owner. None by default.
    void setResumeHandler(std::function<void(std::chrono::nanoseconds)> handler)
    {
        m_resumed = std::move(handler);
    }

    const TickRecord &record() const { return m_record; } // tests

private:
    // A tick's message, in steps, each of which may end it:
    // - mayCall: whether anyone takes ticks now, and whether a call may start at this depth;
    // - takeTicks: the ticks the call stands for; none (and no call owed) ends the message;
    // - followLead: the hand-over the latest tick took, which the lead follows;
    // - decide: the policy's plan of calls for the ticks taken, and the ticks missed;
    // - call, once per call of the plan: the handler, once the due time has come
    //   (waitForDue), entered again at most kMaxNesting deep; leaveCall restores the outer
    //   call's figures, reportRaise handles a raise;
    // - slipAfter (Slip): after a late call, the schedule starts again;
    // - reportMissed: the ticks missed, last.
    // Any step after the first call's start may find the timer destroyed.
    // The steps share one reading of the service's clock (Reading): those before the first call
    // stand for one moment, the moment it starts; a call's return makes the next step read
    // again, so a row's later call and Slip's new schedule read the time after the call before.
    void onMessage(platform::TMessage &message);
    void onResumed(const platform::TMessage &message);
    bool mayCall();
    bool takeTicks(TickRecord::Taken &taken);

    // The service's clock, read when a step first needs it and then shared, until a handler
    // call lets time pass (expire). A message that needs no time reads none.
    class Reading {
    public:
        explicit Reading(const TimerEvent &event)
            : m_event(event)
        {
        }
        Clock::time_point now()
        {
            if (!m_taken) {
                m_at = m_event.service()->now();
                m_taken = true;
            }
            return m_at;
        }
        void expire() { m_taken = false; }

    private:
        const TimerEvent &m_event;
        Clock::time_point m_at{};
        bool m_taken = false;
    };
    void followLead(const TickRecord::Taken &taken, Reading &clock);

    // What one message calls: calls calls, the first standing for firstExpirations ticks and
    // each other for one, the last for the tick of index lastIndex due at lastDue, one period
    // apart; the missed ticks are reported after them.
    struct Plan {
        std::uint64_t missed = 0;
        std::uint64_t calls = 0;
        std::uint64_t firstExpirations = 0;
        std::int64_t lastIndex = -1;
        Clock::time_point lastDue{};
        bool afterResume = false; // the catch-up of the ticks a boot-time schedule owed a sleep
    };
    Plan decide(const TickRecord::Taken &taken, Reading &clock);
    enum class Called { Returned, Gone, Raised };
    // What a call's handler reads of it.
    struct CallFigures {
        std::int64_t expirations = 0;
        Clock::time_point due{};
        std::chrono::nanoseconds lateness{0};
        std::int64_t index = -1;
        bool afterResume = false; // the ticks were owed over a sleep
    };
    Called call(std::uint64_t expirations, std::int64_t index, Clock::time_point due,
                bool afterResume, Reading &clock);
    void waitForDue(Clock::time_point due, Reading &clock) const;
    void leaveCall(const CallFigures &outer);
    void reportRaise(QObject *owner, const QPointer<QObject> &alive);
    void slipAfter(const Plan &plan, Reading &clock);
    void reportMissed(std::uint64_t missed, std::uint64_t run);

    QObject *m_owner;
    const char *m_who;
    std::function<bool()> m_handled;
    std::function<void()> m_call;
    std::function<void(std::chrono::nanoseconds)> m_resumed;
    TickRecord m_record; // the window's: outlives it
    platform::HWND m_window;
    std::chrono::nanoseconds m_lead{0}; // the ceiling
    LeadFollower m_follower;
    bool m_followLead = false; // the running event's lead follows the hand-overs
    bool m_warnedNoLoop = false;
    bool m_reporting = false;  // the error report of a raising call is open
    bool m_repeatOwed = false; // the last call raised; the next repeats it
    int m_nesting = 0;         // calls now running, nested
    TimerEvent m_timerEvent{*this};
    CallFigures m_figures; // of the innermost call now running

    Policy m_policy = Policy::Merge;
    std::uint64_t m_burstLimit = kDefaultBurstLimit;
    std::chrono::nanoseconds m_dropTolerance = kDefaultDropTolerance;
    std::function<void(std::uint64_t)> m_missed;
    std::function<void(const TimerEvent::Result &)> m_slipFailed;
    std::function<void()> m_ended;
    // The index of the latest tick a call took, as the service named it; -1 before any.
    std::int64_t m_lastIndex = -1;
    // Ticks a raise left uncalled in a row of calls: the call that repeats it stands for them.
    std::uint64_t m_carried = 0;
    Clock::time_point m_carriedDue{};
    std::uint64_t m_generation = 0; // moves on every kill: a call of an older run is stale

    bool m_statsEnabled = true;
    std::uint64_t m_calls = 0;
    std::uint64_t m_ticksCalled = 0;
    std::uint64_t m_ticksMissed = 0;
    LatenessHistogram m_lateHistogram;
};

} // namespace mmtimer::detail
