#include <mmtimer/TickCore_p.h>

#include <mmtimer/Application.h>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QThread>

#include <algorithm>
#include <limits>
#include <thread>
#include <utility>

using namespace platform;

namespace mmtimer::detail {

TickCore::TickCore(QObject *owner, const char *who, std::function<bool()> handled,
                   std::function<void()> call)
    : m_owner(owner)
    , m_who(who)
    , m_handled(std::move(handled))
    , m_call(std::move(call))
    // The window follows the timer to other threads, with the ticks queued for it.
    , m_window(AllocateHWnd([this](TMessage &message) { onMessage(message); }, owner, &m_record))
{
}

TickCore::~TickCore()
{
    DeallocateHWnd(m_window);
}

// Service thread: touches nothing of the timer, only its window's handle; the record is
// written by the post, under the window's lock, so a timer being destroyed is never reached. A
// resume is a message of its own, posted before the ticks owed over the sleep.
void TickCore::Callback(UINT, UINT uMsg, DWORD_PTR dwUser, DWORD_PTR dw1, DWORD_PTR dw2)
{
    if (uMsg == TIME_RESUMED) {
        const auto slept = static_cast<std::uint64_t>(dw1);
        PostMessageA(static_cast<HWND>(dwUser), WM_MMTIMER_RESUMED,
                     static_cast<WPARAM>(slept & 0xffffffffU),
                     static_cast<LPARAM>(static_cast<std::uint32_t>(slept >> 32)));
        return;
    }
    // The service's record, whole: nothing of it is worked out again on the timer's thread.
    const TickInfo &info = tickOf(dw1);
    const TickRecord::Tick tick{dueNsOf(dw1),
                                static_cast<std::int64_t>(dw2),
                                static_cast<std::int64_t>(info.index),
                                info.ticks,
                                info.passedOver,
                                info.resumed};
    PostMessageWriting(static_cast<HWND>(dwUser), WM_MMTIMER, 0, 0, &TickRecord::write, &tick);
}

// The timer's own thread, from its wake: each record is counted as the service's post counts
// it, and the records of one wake are handled together when the wake says so, so that ticks
// owed together make the calls the policy plans for them, as on the service's road.
void TickCore::ThreadCallback(UINT, UINT uMsg, DWORD_PTR dwUser, DWORD_PTR dw1, DWORD_PTR dw2)
{
    auto *core = reinterpret_cast<TickCore *>(dwUser);
    if (uMsg == TIME_RESUMED) {
        const auto slept = static_cast<std::uint64_t>(dw1);
        TMessage message{WM_MMTIMER_RESUMED, static_cast<WPARAM>(slept & 0xffffffffU),
                         static_cast<LPARAM>(static_cast<std::uint32_t>(slept >> 32)), 0};
        core->onResumed(message); // may destroy the core
        return;
    }
    if (uMsg == TIME_DELIVER) {
        TMessage message{WM_MMTIMER, 0, 0, 0};
        core->onMessage(message); // may destroy the core
        return;
    }
    const TickInfo &info = tickOf(dw1);
    core->m_record.countHere({dueNsOf(dw1), static_cast<std::int64_t>(dw2),
                              static_cast<std::int64_t>(info.index), info.ticks, info.passedOver,
                              info.resumed});
}

void TickRecord::write(void *record, const void *tick)
{
    static_cast<TickRecord *>(record)->count(*static_cast<const Tick *>(tick));
}

void TickRecord::count(const Tick &tick)
{
    // The only writer at a time, so what it reads of its own needs no order.
    const std::uint64_t sequence = m_sequence.load(std::memory_order_relaxed);
    m_sequence.store(sequence + 1, std::memory_order_relaxed);
    // Each with release: a reader that reads one of them reads the odd sequence or a later one
    // after it, and retries.
    m_dueNs.store(tick.dueNs, std::memory_order_release);
    m_leadNs.store(tick.leadNs, std::memory_order_release);
    m_index.store(tick.index, std::memory_order_release);
    m_ticks.store(m_ticks.load(std::memory_order_relaxed) + tick.ticks, std::memory_order_release);
    // A sleep's ticks are owed, not missed: they stay out of the stall's count.
    if (tick.resumed)
        m_resumed.store(m_resumed.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    else
        m_passed.store(m_passed.load(std::memory_order_relaxed) + tick.passedOver,
                       std::memory_order_release);
    m_fired.store(m_fired.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    m_sequence.store(sequence + 2, std::memory_order_release);
    m_pending.store(true, std::memory_order_release); // after the count, which it publishes
}

TickRecord::Taken TickRecord::take()
{
    Taken taken;
    std::uint64_t fired = 0;
    std::uint64_t ticks = 0;
    std::uint64_t passed = 0;
    std::uint64_t resumed = 0;
    for (;;) {
        // Acquire: a sequence read even here publishes everything its write left. Acquire on
        // the fields too: the sequence read after them cannot be read before them.
        const std::uint64_t before = m_sequence.load(std::memory_order_acquire);
        fired = m_fired.load(std::memory_order_acquire);
        ticks = m_ticks.load(std::memory_order_acquire);
        passed = m_passed.load(std::memory_order_acquire);
        resumed = m_resumed.load(std::memory_order_acquire);
        taken.latest.dueNs = m_dueNs.load(std::memory_order_acquire);
        taken.latest.leadNs = m_leadNs.load(std::memory_order_acquire);
        taken.latest.index = m_index.load(std::memory_order_acquire);
        if (before % 2 == 0 && m_sequence.load(std::memory_order_relaxed) == before)
            break;
        // A write is under way, a few stores long unless its thread was preempted.
        std::this_thread::yield();
    }
    taken.ticks = ticks - std::exchange(m_ticksTaken, ticks);
    taken.passedOver = passed - std::exchange(m_passedTaken, passed);
    taken.resumed = resumed != std::exchange(m_resumedTaken, resumed);
    taken.latest.ticks = taken.ticks;
    m_taken = fired;
    return taken;
}

void LeadFollower::reset(std::chrono::nanoseconds ceiling)
{
    m_ceiling = ceiling;
    m_inEffect = ceiling;
    m_next = 0;
    m_count = 0;
}

std::chrono::nanoseconds LeadFollower::note(std::chrono::nanoseconds took)
{
    using std::chrono::nanoseconds;
    m_took[static_cast<std::size_t>(m_next)] = took.count();
    m_next = (m_next + 1) % kWindow;
    m_count = std::min(m_count + 1, kWindow);
    const int n = m_count;
    if (n < kMinSamples)
        return nanoseconds::zero();
    std::array<std::int64_t, kWindow> sorted = m_took;
    const int rank = std::max(1, kRank * n / kWindow); // the same share of fewer
    std::nth_element(sorted.begin(), sorted.begin() + (n - rank), sorted.begin() + n);
    const nanoseconds wanted =
        std::clamp(nanoseconds(sorted[static_cast<std::size_t>(n - rank)]) + kMargin,
                   nanoseconds::zero(), m_ceiling);
    if (std::chrono::abs(wanted - m_inEffect) < kStep)
        return nanoseconds::zero();
    return std::max(wanted, nanoseconds(1)); // 0 means nothing to ask
}

void TickCore::setLead(std::chrono::nanoseconds lead)
{
    m_lead = lead;
    m_follower.reset(lead);
    m_followLead = false;
}

void TickCore::started()
{
    // Without a lead there is nothing to adjust.
    m_followLead = m_lead > std::chrono::nanoseconds::zero();
    m_lastIndex = -1; // a new run: the service counts its ticks from 0
    m_carried = 0;
    resetStatistics();
}

// Before the application exists no thread has an event loop yet, and the application's will
// deliver the ticks, as it delivers QTimer's zero single shots made then: nothing to warn of.
void TickCore::checkEventLoop()
{
    if (m_warnedNoLoop || !QCoreApplication::instance() ||
        QAbstractEventDispatcher::instance(m_owner->thread()))
        return;
    m_warnedNoLoop = true;
    qWarning("%s: Timers can only be used with threads started with QThread", m_who);
}

void TickCore::dropQueued()
{
    // The service runs no callback of a killed event, so whatever it queued before is stale:
    // disarming the flag keeps those ticks from calling the handler after the stop.
    m_record.disarm();
    m_record.skip();
}

void TickCore::discard()
{
    dropQueued();
    m_repeatOwed = false;
    m_followLead = false;
    m_carried = 0;
    ++m_generation;
}

void TickCore::setPolicy(Policy policy, int limit, std::chrono::nanoseconds tolerance)
{
    m_policy = policy;
    m_burstLimit = static_cast<std::uint64_t>(std::max(limit, 1));
    m_dropTolerance = std::max(tolerance, std::chrono::nanoseconds::zero());
}

void TickCore::setMissedHandler(std::function<void(std::uint64_t)> missed)
{
    m_missed = std::move(missed);
}

void TickCore::setSlipFailedHandler(std::function<void(const TimerEvent::Result &)> slipFailed)
{
    m_slipFailed = std::move(slipFailed);
}

CallStatistics TickCore::statistics() const
{
    CallStatistics statistics;
    statistics.calls = m_calls;
    statistics.ticks = m_ticksCalled;
    statistics.missed = m_ticksMissed;
    statistics.latenessP50 = m_lateHistogram.percentile(0.50);
    statistics.latenessP99 = m_lateHistogram.percentile(0.99);
    statistics.latenessMax = m_lateHistogram.max();
    return statistics;
}

void TickCore::resetStatistics()
{
    m_calls = 0;
    m_ticksCalled = 0;
    m_ticksMissed = 0;
    m_lateHistogram.reset();
}

// A tick handed over early: spin, since a sleep would cost the very wake the lead avoids. The
// due time read is that of the latest tick taken or later, so no tick the call stands for is
// early. Bounded by the lead from now, whatever the record says.
// The reading it leaves is the spin's last, the moment the call starts.
void TickCore::waitForDue(Clock::time_point due, Reading &clock) const
{
    if (m_lead <= std::chrono::nanoseconds::zero())
        return;
    // The service's clock: on virtual time the tick is handed over at its due time, no spin.
    const Clock::time_point until = std::min(due, clock.now() + m_lead);
    while (clock.now() < until) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        clock.expire();
    }
}

// The ticks owed over the sleep come after this message, so a boot-time event's next call is
// the catch-up; a steady event's schedule paused, and owes nothing.
void TickCore::onResumed(const TMessage &message)
{
    const auto slept = static_cast<std::int64_t>(
        static_cast<std::uint64_t>(message.WParam) |
        static_cast<std::uint64_t>(static_cast<std::uint32_t>(message.LParam)) << 32);
    if (!m_timerEvent.running())
        return;
    if (m_resumed)
        m_resumed(std::chrono::nanoseconds(slept));
}

void TickCore::onMessage(TMessage &message)
{
    if (message.Msg == WM_MMTIMER_RESUMED)
        return onResumed(message);
    if (message.Msg == WM_MMTIMER_ARRIVED)
        return m_timerEvent.arriveOnThread();
    if (message.Msg != WM_MMTIMER) {
        message.Result = DefWindowProcA(m_window, message.Msg, message.WParam, message.LParam);
        return;
    }
    TickRecord::Taken taken;
    if (!mayCall() || !takeTicks(taken))
        return;
    Reading clock(m_timerEvent);
    followLead(taken, clock);
    const Plan plan = decide(taken, clock);
    if (plan.calls == 0 && plan.missed > 0 && m_timerEvent.singleShot()) {
        // Its one tick is gone: the timer ends, and then hears of the tick missed.
        m_record.disarm();
        if (m_ended)
            m_ended();
        reportMissed(plan.missed, m_generation);
        return;
    }
    const std::uint64_t run = m_generation;
    const std::chrono::nanoseconds period = m_timerEvent.period();
    for (std::uint64_t k = 0; k < plan.calls; ++k) {
        const std::uint64_t after = plan.calls - 1 - k; // calls of the row after this one
        const Clock::time_point due =
            plan.lastDue == Clock::time_point{}
                ? plan.lastDue
                : plan.lastDue - period * static_cast<std::int64_t>(after);
        switch (call(k == 0 ? plan.firstExpirations : 1,
                     plan.lastIndex - static_cast<std::int64_t>(after), due, plan.afterResume,
                     clock)) {
        case Called::Gone:
            return;
        case Called::Raised:
            // The repeat stands for the rest of the row.
            m_carried = after;
            m_carriedDue = plan.lastDue;
            reportMissed(plan.missed, run);
            return;
        case Called::Returned:
            // Stopped or started again by the handler: the rest of the row is that run's. The
            // flag is cleared all the same, after the call: a tick of the new event that fired
            // during it is absorbed by it, as any tick during a call is.
            if (m_generation != run) {
                m_record.disarm();
                reportMissed(plan.missed, run);
                return;
            }
            // Moved to another thread by the handler: the rest of the row is that thread's.
            // The flag stays armed and one message, which the window takes there, carries it.
            if (after > 0 && m_owner->thread() != QThread::currentThread()) {
                m_carried = after;
                m_carriedDue = plan.lastDue;
                PostMessageA(m_window, WM_MMTIMER, 0, 0);
                reportMissed(plan.missed, run);
                return;
            }
            break;
        }
    }
    m_record.disarm(); // the ticks fired during the calls were absorbed by them
    if (plan.calls > 0 && m_policy == Policy::Slip && !m_timerEvent.singleShot())
        slipAfter(plan, clock);
    // Last: its handler may destroy the timer.
    reportMissed(plan.missed, run);
}

bool TickCore::mayCall()
{
    if (!m_handled()) {
        // Dropped: its ticks go as a stop's do, so a handler attached later starts from none.
        m_record.skip();
        return false;
    }
    // While our error report is open, its message loop would enter a raising handler again
    // and again, one report inside the other: absorb the ticks instead. The same holds for a
    // handler's own event loop past kMaxNesting levels.
    return !m_reporting && m_nesting < kMaxNesting && m_record.pending();
}

bool TickCore::takeTicks(TickRecord::Taken &taken)
{
    // A call stands for ticks no other call holds: those counted since the last take, and
    // those a raise or a move left uncalled. A message whose tick an earlier call took (merged,
    // or taken just before its flag was set) calls nothing; only the call that repeats a
    // raising one, or that carries a row on, may go without.
    taken = m_record.take();
    if (taken.ticks == 0 && !m_repeatOwed && m_carried == 0)
        return false;
    m_repeatOwed = false;
    return true;
}

void TickCore::followLead(const TickRecord::Taken &taken, Reading &clock)
{
    // The catch-up after a resume came the sleep's length late, not the hand-over's: left out,
    // as every figure of lateness leaves it out.
    if (!m_followLead || taken.ticks == 0 || taken.latest.dueNs == 0 || taken.resumed)
        return;
    // From the moment the service meant to fire the latest tick taken to now.
    const auto meant =
        Clock::time_point(std::chrono::nanoseconds(taken.latest.dueNs - taken.latest.leadNs));
    const std::chrono::nanoseconds lead = m_follower.note(clock.now() - meant);
    if (lead <= std::chrono::nanoseconds::zero())
        return;
    if (m_timerEvent.service()->timeAdjustLead(m_timerEvent.id(), lead) == TIMERR_NOERROR)
        m_follower.accept(lead);
    else
        m_followLead = false; // it keeps the lead it was given; so do we
}

// The calls this message makes, by the policy, from the ticks taken.
TickCore::Plan TickCore::decide(const TickRecord::Taken &taken, Reading &clock)
{
    Plan plan;
    const Clock::time_point due(std::chrono::nanoseconds(taken.latest.dueNs));
    const std::int64_t period = m_timerEvent.period().count();
    const bool dueKnown = taken.latest.dueNs != 0;
    // The service's records say it all: the ticks they stand for, those a stall passed over
    // (missed), and whether they were owed over a sleep (the policy's to handle, not missed).
    std::uint64_t ticks = taken.ticks - taken.passedOver;
    plan.missed = taken.passedOver;
    if (taken.ticks > 0) {
        m_lastIndex = taken.latest.index;
        plan.afterResume = taken.resumed;
    }
    plan.lastIndex = m_lastIndex;
    plan.lastDue = dueKnown ? due : Clock::time_point{};
    // What a raise left uncalled comes first.
    if (m_carried > 0) {
        if (ticks == 0)
            plan.lastDue = m_carriedDue;
        ticks += std::exchange(m_carried, 0);
    }
    plan.calls = 1;
    plan.firstExpirations = ticks;
    switch (m_policy) {
    case Policy::Merge:
    case Policy::Slip:
        break;
    case Policy::Burst:
        if (ticks > 1) {
            plan.calls = std::min(ticks, m_burstLimit);
            plan.firstExpirations = ticks - plan.calls + 1;
        }
        break;
    case Policy::DropLate:
        if (ticks > 0 && dueKnown && period > 0) {
            // A call cannot start before its due time (the lead's spin waits for it).
            const std::int64_t late = std::max<std::int64_t>((clock.now() - due).count(), 0);
            const std::int64_t slack = m_dropTolerance.count() - late;
            const std::uint64_t within =
                slack < 0 ? 0 : std::min(static_cast<std::uint64_t>(slack / period) + 1, ticks);
            plan.missed += ticks - within;
            plan.calls = within > 0 ? 1 : 0;
            plan.firstExpirations = within;
        }
        break;
    }
    return plan;
}

// Ticks counted as missed, after the call that followed them, so that it came as soon as it
// could; not to a timer that call stopped (run is over). The handler may destroy the timer:
// nothing is touched after it.
void TickCore::reportMissed(std::uint64_t missed, std::uint64_t run)
{
    if (missed == 0)
        return;
    if (m_statsEnabled)
        m_ticksMissed += missed;
    if (m_missed && m_generation == run)
        m_missed(missed);
}

// One call of the handler, for expirations ticks, the latest of which is index, due at due. The
// call may destroy the timer and this core with it; what is needed afterwards is kept first.
TickCore::Called TickCore::call(std::uint64_t expirations, std::int64_t index,
                                Clock::time_point due, bool afterResume, Reading &clock)
{
    const QPointer<QObject> alive(m_owner);
    QObject *const owner = m_owner;
    // A handler's own event loop may call again inside: each call reads its own figures.
    const CallFigures outer = m_figures;
    m_figures.expirations = static_cast<std::int64_t>(
        std::min<std::uint64_t>(expirations, std::numeric_limits<std::int64_t>::max()));
    m_figures.due = due;
    m_figures.index = index;
    m_figures.afterResume = afterResume;
    waitForDue(due, clock);
    const bool dueKnown = due != Clock::time_point{};
    // On the service's clock, which due times are read on: the message's reading for its first
    // call (nothing but arithmetic since), a fresh one after an earlier call of the row.
    m_figures.lateness = dueKnown ? clock.now() - due : std::chrono::nanoseconds::zero();
    if (m_statsEnabled) {
        ++m_calls;
        m_ticksCalled += expirations;
        // A repeat for no tick has no due time of its own; the catch-up after a resume is the
        // sleep's lateness, not the timer's.
        if (dueKnown && expirations > 0 && !m_figures.afterResume)
            m_lateHistogram.add(m_figures.lateness);
    }
    ++m_nesting;
    clock.expire(); // the handler takes time: whatever follows it reads the clock again
    try {
        m_call();
    } catch (...) {
        if (!alive) {
            HandleException(nullptr);
            return Called::Gone;
        }
        leaveCall(outer);
        reportRaise(owner, alive);
        return alive ? Called::Raised : Called::Gone;
    }
    if (!alive)
        return Called::Gone;
    leaveCall(outer);
    return Called::Returned;
}

void TickCore::leaveCall(const CallFigures &outer)
{
    --m_nesting;
    m_figures = outer;
}

// Inside the handler's catch. The flag stays armed and the next message repeats the call; while
// the report is open, which may destroy the timer, ticks wait.
void TickCore::reportRaise(QObject *owner, const QPointer<QObject> &alive)
{
    m_repeatOwed = true;
    m_reporting = true;
    HandleException(owner);
    if (alive)
        m_reporting = false;
}

// Slip: a late call (a resume's catch-up, one that stood for more than one tick, or one that
// returned after the next tick's due time) starts the schedule again, one period after it
// returned.
void TickCore::slipAfter(const Plan &plan, Reading &clock)
{
    const Clock::time_point now = clock.now(); // after the call returned
    const std::chrono::nanoseconds period = m_timerEvent.period();
    // A resume's catch-up is late by the sleep, whatever the clocks' arithmetic says of it.
    const bool late = plan.afterResume || plan.calls > 1 || plan.firstExpirations > 1 ||
                      plan.missed > 0 ||
                      (plan.lastDue != Clock::time_point{} && now >= plan.lastDue + period);
    if (!late)
        return;
    const TimerEvent::Result result = m_timerEvent.reanchorAt(now + period);
    if (!result) {
        if (m_slipFailed)
            m_slipFailed(result);
        return;
    }
}

} // namespace mmtimer::detail
