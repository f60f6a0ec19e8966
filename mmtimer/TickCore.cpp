#include <mmtimer/TickCore_p.h>

#include <mmtimer/Application.h>

#include <QAbstractEventDispatcher>
#include <QObject>
#include <QPointer>

#include <algorithm>
#include <limits>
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
    , m_window(AllocateHWnd([this](TMessage &message) { onMessage(message); }, owner))
    , m_ticks(WindowTickRecord(m_window))
{
}

TickCore::~TickCore()
{
    DeallocateHWnd(m_window);
}

// Service thread: touches nothing of the timer, only its window's handle. The flag is set
// before the post, so the message can never be handled before its own tick has armed it.
void TickCore::Callback(UINT, UINT, DWORD_PTR dwUser, DWORD_PTR dw1, DWORD_PTR dw2)
{
    PostFlaggedMessage(static_cast<HWND>(dwUser), WM_MMTIMER, static_cast<std::int64_t>(dw1),
                       static_cast<std::int64_t>(dw2));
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
    // A new run: its schedule starts at the event's first due time, when the event says it;
    // otherwise the first tick's due time anchors it.
    m_anchorDue = m_timerEvent.firstDue();
    m_anchored = m_anchorDue != Clock::time_point{};
    m_anchorIndex = 0;
    m_nextIndex = 0;
    m_carried = 0;
    resetStatistics();
}

void TickCore::checkEventLoop()
{
    if (m_warnedNoLoop || QAbstractEventDispatcher::instance(m_owner->thread()))
        return;
    m_warnedNoLoop = true;
    qWarning("%s: Timers can only be used with threads started with QThread", m_who);
}

void TickCore::dropQueued()
{
    // The service runs no callback of a killed event, so whatever it queued before is stale:
    // disarming the flag keeps those ticks from calling the handler after the stop.
    m_ticks->pending.store(false, std::memory_order_release);
    m_ticks->ticks.store(0, std::memory_order_relaxed);
    m_ticks->due.store(0, std::memory_order_relaxed);
    m_ticks->lead.store(0, std::memory_order_relaxed);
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
    m_burstLimit = static_cast<std::uint32_t>(std::max(limit, 1));
    m_dropTolerance = std::max(tolerance, std::chrono::nanoseconds::zero());
}

void TickCore::setMissedHandler(std::function<void(std::uint32_t)> missed)
{
    m_missed = std::move(missed);
}

void TickCore::setSlipFailedHandler(std::function<void(const TimerEvent::Result &)> slipFailed)
{
    m_slipFailed = std::move(slipFailed);
}

TimerStatistics TickCore::statistics() const
{
    TimerStatistics statistics;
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
void TickCore::waitForDue(Clock::time_point due) const
{
    if (m_lead <= std::chrono::nanoseconds::zero())
        return;
    const Clock::time_point until = std::min(due, Clock::now() + m_lead);
    while (Clock::now() < until) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
}

// A message calls for ticks no other call holds: those counted since the last take, and those
// a raise left uncalled. A message whose tick an earlier call took (merged, or taken just before
// its flag was set) calls nothing; only the call that repeats a raising one may go without.
bool TickCore::take(std::uint32_t &taken, Clock::time_point &due)
{
    std::int64_t dueNs = 0;
    std::int64_t leadNs = 0;
    taken = TakeTicks(m_window, dueNs, &leadNs);
    if (taken == 0 && !m_repeatOwed)
        return false;
    m_repeatOwed = false;
    if (taken > 0 && dueNs != 0 && m_followLead)
        followLead(Clock::time_point(std::chrono::nanoseconds(dueNs)), leadNs);
    due = Clock::time_point(std::chrono::nanoseconds(dueNs));
    return true;
}

void TickCore::followLead(Clock::time_point due, std::int64_t leadNs)
{
    // From the moment the service meant to fire the latest tick taken to now.
    const auto meant = due - std::chrono::nanoseconds(leadNs);
    const std::chrono::nanoseconds lead = m_follower.note(Clock::now() - meant);
    if (lead > std::chrono::nanoseconds::zero()) {
        if (m_timerEvent.service()->timeAdjustLead(m_timerEvent.id(), lead) == TIMERR_NOERROR)
            m_follower.accept(lead);
        else
            m_followLead = false; // it keeps the lead it was given; so do we
    }
}

// The calls this message makes, by the policy, from the ticks taken (the latest due at due).
TickCore::Plan TickCore::decide(std::uint32_t taken, Clock::time_point due)
{
    Plan plan;
    const std::int64_t period = m_timerEvent.period().count();
    const bool dueKnown = due != Clock::time_point{};
    // Follow the schedule: the latest tick's index tells how many the service owed, so the
    // ticks it passed over after a stall are counted, as missed.
    std::int64_t owed = taken;
    if (taken > 0 && dueKnown && period > 0) {
        if (!m_anchored) {
            m_anchored = true;
            m_anchorDue = due;
            m_anchorIndex = m_nextIndex + taken - 1;
        }
        const std::int64_t since = (due - m_anchorDue).count();
        const std::int64_t latest = m_anchorIndex + (since + period / 2) / period;
        owed = std::max<std::int64_t>(taken, latest - m_nextIndex + 1);
    }
    m_nextIndex += owed;
    plan.missed = static_cast<std::uint32_t>(
        std::min<std::int64_t>(owed - taken, std::numeric_limits<std::uint32_t>::max()));
    plan.lastIndex = m_nextIndex - 1;
    plan.lastDue = due;
    // What a raise left uncalled comes first.
    if (m_carried > 0) {
        if (taken == 0)
            plan.lastDue = m_carriedDue;
        taken += std::exchange(m_carried, 0);
    }
    plan.calls = 1;
    plan.firstExpirations = taken;
    switch (m_policy) {
    case Policy::Merge:
    case Policy::Slip:
        break;
    case Policy::Burst:
        if (taken > 1) {
            plan.calls = std::min(taken, m_burstLimit);
            plan.firstExpirations = taken - plan.calls + 1;
        }
        break;
    case Policy::DropLate:
        if (taken > 0 && dueKnown && period > 0) {
            // A call cannot start before its due time (the lead's spin waits for it).
            const std::int64_t late =
                std::max<std::int64_t>((m_timerEvent.service()->now() - due).count(), 0);
            const std::int64_t slack = m_dropTolerance.count() - late;
            const std::uint32_t within =
                slack < 0
                    ? 0
                    : static_cast<std::uint32_t>(std::min<std::int64_t>(slack / period + 1, taken));
            plan.missed += taken - within;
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
void TickCore::reportMissed(std::uint32_t missed, std::uint64_t run)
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
TickCore::Called TickCore::call(int expirations, std::int64_t index, Clock::time_point due)
{
    const QPointer<QObject> alive(m_owner);
    QObject *const owner = m_owner;
    const int outerExpirations = m_expirations;
    const Clock::time_point outerDue = m_due;
    const std::chrono::nanoseconds outerLateness = m_lateness;
    const std::int64_t outerIndex = m_index;
    const auto restore = [&] {
        --m_nesting;
        m_expirations = outerExpirations;
        m_due = outerDue;
        m_lateness = outerLateness;
        m_index = outerIndex;
    };
    m_expirations = expirations;
    m_due = due;
    m_index = index;
    waitForDue(due);
    const bool dueKnown = due != Clock::time_point{};
    // On the service's clock, which due times are read on.
    m_lateness = dueKnown ? m_timerEvent.service()->now() - due : std::chrono::nanoseconds::zero();
    if (m_statsEnabled) {
        ++m_calls;
        m_ticksCalled += static_cast<std::uint64_t>(expirations);
        if (dueKnown && expirations > 0) // a repeat for no tick has no due time of its own
            m_lateHistogram.add(m_lateness);
    }
    ++m_nesting;
    try {
        m_call();
    } catch (...) {
        if (!alive) {
            HandleException(nullptr);
            return Called::Gone;
        }
        restore();
        m_repeatOwed = true;
        m_reporting = true;
        HandleException(owner);
        if (!alive)
            return Called::Gone;
        m_reporting = false;
        return Called::Raised;
    }
    if (!alive)
        return Called::Gone;
    restore();
    return Called::Returned;
}

// Slip: a late call (it stood for more than one tick, or returned after the next tick's due
// time) starts the schedule again, one period after it returned.
void TickCore::slipAfter(const Plan &plan)
{
    const Clock::time_point now = m_timerEvent.service()->now();
    const std::chrono::nanoseconds period = m_timerEvent.period();
    const bool late = plan.calls > 1 || plan.firstExpirations > 1 || plan.missed > 0 ||
                      (plan.lastDue != Clock::time_point{} && now >= plan.lastDue + period);
    if (!late)
        return;
    const TimerEvent::Result result = m_timerEvent.restartAt(now + period, m_follower.inEffect());
    if (!result) {
        if (m_slipFailed)
            m_slipFailed(result);
        return;
    }
    m_anchored = true;
    m_anchorDue = now + period;
    m_anchorIndex = m_nextIndex;
}

void TickCore::onMessage(TMessage &message)
{
    if (message.Msg != WM_MMTIMER) {
        message.Result = DefWindowProcA(m_window, message.Msg, message.WParam, message.LParam);
        return;
    }
    if (!m_handled()) {
        // Dropped: its ticks go as a stop's do, so a handler attached later starts from none.
        m_ticks->ticks.store(0, std::memory_order_relaxed);
        return;
    }
    // While our error report is open, its message loop would enter a raising handler again
    // and again, one report inside the other: absorb the ticks instead. The same holds for a
    // handler's own event loop past kMaxNesting levels.
    if (m_reporting || m_nesting >= kMaxNesting ||
        !m_ticks->pending.load(std::memory_order_acquire))
        return;
    // The tick record outlives the timer until this message has been handled.
    TickRecord *const ticks = m_ticks;
    std::uint32_t taken = 0;
    Clock::time_point due{};
    if (!take(taken, due))
        return;
    const Plan plan = decide(taken, due);
    const std::uint64_t run = m_generation;
    const auto period = m_timerEvent.period();
    for (std::uint32_t k = 0; k < plan.calls; ++k) {
        const std::uint32_t after = plan.calls - 1 - k; // calls of the row after this one
        const Clock::time_point callDue =
            plan.lastDue == Clock::time_point{} ? plan.lastDue : plan.lastDue - period * after;
        const int expirations = static_cast<int>(
            std::min<std::uint32_t>(k == 0 ? plan.firstExpirations : 1,
                                    static_cast<std::uint32_t>(std::numeric_limits<int>::max())));
        switch (call(expirations, plan.lastIndex - after, callDue)) {
        case Called::Gone:
            ticks->pending.store(false, std::memory_order_release);
            return;
        case Called::Raised:
            // The repeat stands for the rest of the row.
            m_carried = after;
            m_carriedDue = plan.lastDue;
            reportMissed(plan.missed, run);
            return;
        case Called::Returned:
            // Stopped or started again by the handler: the rest of the row is that run's.
            if (m_generation != run) {
                reportMissed(plan.missed, run);
                return;
            }
            break;
        }
    }
    ticks->pending.store(false, std::memory_order_release);
    if (plan.calls > 0 && m_policy == Policy::Slip)
        slipAfter(plan);
    // Last: its handler may destroy the timer.
    reportMissed(plan.missed, run);
}

} // namespace mmtimer::detail
