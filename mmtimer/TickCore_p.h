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
// With a lead, the lead asked for is a ceiling: the core watches how long each tick took from
// the moment the service meant to fire it to the call (the hand-over), and asks the service
// (timeAdjustLead) for a lead of a high quantile of the recent hand-overs plus a small margin,
// so that the call spins only for what the hand-over did not take.
#pragma once

#include <mmtimer/Limits.h>
#include <mmtimer/TimerEvent_p.h>
#include <mmtimer/TimerService.h>
#include <platform/Messaging.h>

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

namespace mmtimer::detail {

// What the service's callback leaves for the timer's thread: the ticks fired, the due time of
// the latest and its lead, and the pending flag. One writer at a time, the callback's post under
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
    // One tick as the service names it: steady_clock nanoseconds (0 when unknown), and how long
    // before the due time the service meant to fire it.
    struct Tick {
        std::int64_t dueNs = 0;
        std::int64_t leadNs = 0;
    };
    // What a take hands the call: the ticks no earlier take had, and the latest tick counted.
    struct Taken {
        std::uint64_t ticks = 0;
        Tick latest;
    };

    // The writer PostMessageWriting runs: record is a TickRecord, tick a Tick.
    static void write(void *record, const void *tick);

    // The timer's thread, from here down.
    bool pending() const { return m_pending.load(std::memory_order_acquire); }
    // After a call: the ticks fired during it were absorbed by it.
    void disarm() { m_pending.store(false, std::memory_order_release); }
    // The ticks counted since the last take, and the latest tick; they are taken from then on.
    Taken take();
    // Drops the ticks counted so far, as if taken, and leaves the flag as it is.
    void skip() { m_taken = m_fired.load(std::memory_order_acquire); }
    // Ticks counted and not yet taken (tests).
    std::uint64_t untaken() const { return m_fired.load(std::memory_order_acquire) - m_taken; }

private:
    void count(const Tick &tick);

    std::atomic<std::uint64_t> m_sequence{0}; // odd while a write is under way
    std::atomic<std::uint64_t> m_fired{0};    // ticks counted, ever
    std::atomic<std::int64_t> m_dueNs{0};     // of the latest tick counted
    std::atomic<std::int64_t> m_leadNs{0};    // of the latest tick counted
    std::atomic<bool> m_pending{false};
    std::uint64_t m_taken = 0; // of m_fired, by the timer's thread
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
    // still queued call nothing.
    void discard();

    // During a call: the ticks it stands for, and the due time of the latest of them (the
    // epoch when the service did not say). Outside a call: 0 and the epoch.
    int expirations() const { return m_expirations; }
    Clock::time_point dueTime() const { return m_due; }
    // During a call: whether the ticks it stands for were owed over a sleep (a boot-time
    // event's first call after a resume). Its lateness is the sleep's, not the hand-over's:
    // whatever keeps lateness statistics leaves such a call out.
    bool afterResume() const { return m_afterResume; }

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
    // - call: the handler, once the due time has come (waitForDue), entered again at most
    //   kMaxNesting deep; leaveCall restores the outer call's figures, reportRaise handles a
    //   raise. Any step after the call's start may find the timer destroyed.
    void onMessage(platform::TMessage &message);
    void onResumed(const platform::TMessage &message);
    bool mayCall();
    bool takeTicks(TickRecord::Taken &taken);
    void followLead(const TickRecord::Taken &taken);
    void call(const TickRecord::Taken &taken);
    void waitForDue(Clock::time_point due) const;
    void leaveCall(int outerExpirations, Clock::time_point outerDue, bool outerAfterResume);
    void reportRaise(QObject *owner, const QPointer<QObject> &alive);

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
    int m_expirations = 0;      // of the innermost call now running
    Clock::time_point m_due{};  // of the innermost call now running
    bool m_resumeOwed = false;  // a boot-time event resumed: its next call is the catch-up
    bool m_afterResume = false; // of the innermost call now running
};

} // namespace mmtimer::detail
