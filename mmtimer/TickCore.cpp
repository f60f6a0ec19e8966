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
void TickCore::Callback(UINT, UINT uMsg, DWORD_PTR dwUser, DWORD_PTR dw1, DWORD_PTR dw2)
{
    if (uMsg == TIME_RESUMED) {
        const auto slept = static_cast<std::uint64_t>(dw1);
        PostMessageA(static_cast<HWND>(dwUser), WM_MMTIMER_RESUMED,
                     static_cast<WPARAM>(slept & 0xffffffffU),
                     static_cast<LPARAM>(static_cast<std::uint32_t>(slept >> 32)));
        return;
    }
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
}

void TickCore::checkEventLoop()
{
    if (m_warnedNoLoop || QAbstractEventDispatcher::instance(m_owner->thread()))
        return;
    m_warnedNoLoop = true;
    qWarning("%s: Timers can only be used with threads started with QThread", m_who);
}

void TickCore::discard()
{
    // The service runs no callback of a killed event, so whatever it queued before is stale:
    // disarming the flag keeps those ticks from calling the handler after the stop.
    m_ticks->pending.store(false, std::memory_order_release);
    m_ticks->ticks.store(0, std::memory_order_relaxed);
    m_ticks->due.store(0, std::memory_order_relaxed);
    m_ticks->lead.store(0, std::memory_order_relaxed);
    m_repeatOwed = false;
    m_followLead = false;
    m_resumeOwed = false;
}

// A tick handed over early: spin, since a sleep would cost the very wake the lead avoids. The
// due time read is that of the latest tick taken or later, so no tick the call stands for is
// early. Bounded by the lead from now, whatever the record says.
void TickCore::waitForDue(Clock::time_point due) const
{
    if (m_lead <= std::chrono::nanoseconds::zero())
        return;
    // The service's clock: on virtual time the tick is handed over at its due time, no spin.
    TimerService &service = *m_timerEvent.service();
    const Clock::time_point until = std::min(due, service.now() + m_lead);
    while (service.now() < until) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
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
    if (m_timerEvent.clock() == ServiceClock::BootTime)
        m_resumeOwed = true;
    if (m_resumed)
        m_resumed(std::chrono::nanoseconds(slept));
}

void TickCore::onMessage(TMessage &message)
{
    if (message.Msg == WM_MMTIMER_RESUMED)
        return onResumed(message);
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
    // A call stands for ticks no other call holds. A message whose tick an earlier call took
    // (merged, or taken just before its flag was set) calls nothing; only the call that repeats
    // a raising one may go without.
    TickRecord *ticks = m_ticks;
    std::int64_t dueNs = 0;
    std::int64_t leadNs = 0;
    const std::uint32_t taken = TakeTicks(m_window, dueNs, &leadNs);
    if (taken == 0 && !m_repeatOwed)
        return;
    m_repeatOwed = false;
    if (taken > 0 && dueNs != 0 && m_followLead) {
        // From the moment the service meant to fire the latest tick taken to now.
        const auto meant = Clock::time_point(std::chrono::nanoseconds(dueNs - leadNs));
        const std::chrono::nanoseconds lead =
            m_follower.note(m_timerEvent.service()->now() - meant);
        if (lead > std::chrono::nanoseconds::zero()) {
            if (m_timerEvent.service()->timeAdjustLead(m_timerEvent.id(), lead) == TIMERR_NOERROR)
                m_follower.accept(lead);
            else
                m_followLead = false; // it keeps the lead it was given; so do we
        }
    }

    // The call may destroy the timer and this core with it; keep what is needed afterwards.
    // The tick record outlives them until this message has been handled.
    const QPointer<QObject> alive(m_owner);
    QObject *const owner = m_owner;
    const int outerExpirations = m_expirations;
    const Clock::time_point outerDue = m_due;
    const bool outerAfterResume = m_afterResume;
    m_afterResume = taken > 0 && std::exchange(m_resumeOwed, false);
    m_expirations = static_cast<int>(std::min<std::uint32_t>(
        taken, static_cast<std::uint32_t>(std::numeric_limits<int>::max())));
    m_due = Clock::time_point(std::chrono::nanoseconds(dueNs));
    waitForDue(m_due);
    ++m_nesting;
    try {
        m_call();
        if (alive) {
            --m_nesting;
            m_expirations = outerExpirations;
            m_due = outerDue;
            m_afterResume = outerAfterResume;
        }
        ticks->pending.store(false, std::memory_order_release);
    } catch (...) {
        if (!alive)
            return HandleException(nullptr);
        --m_nesting;
        m_expirations = outerExpirations;
        m_due = outerDue;
        m_afterResume = outerAfterResume;
        m_repeatOwed = true;
        m_reporting = true;
        HandleException(owner);
        if (alive)
            m_reporting = false;
    }
}

} // namespace mmtimer::detail
