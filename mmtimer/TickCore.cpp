#include <mmtimer/TickCore_p.h>

#include <mmtimer/Application.h>

#include <QAbstractEventDispatcher>
#include <QObject>
#include <QPointer>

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
    const TickRecord::Tick tick{static_cast<std::int64_t>(dw1), static_cast<std::int64_t>(dw2)};
    PostMessageWriting(static_cast<HWND>(dwUser), WM_MMTIMER, 0, 0, &TickRecord::write, &tick);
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
    m_fired.store(m_fired.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    m_sequence.store(sequence + 2, std::memory_order_release);
    m_pending.store(true, std::memory_order_release); // after the count, which it publishes
}

TickRecord::Taken TickRecord::take()
{
    Taken taken;
    std::uint64_t fired = 0;
    for (;;) {
        // Acquire: a sequence read even here publishes everything its write left. Acquire on
        // the fields too: the sequence read after them cannot be read before them.
        const std::uint64_t before = m_sequence.load(std::memory_order_acquire);
        fired = m_fired.load(std::memory_order_acquire);
        taken.latest.dueNs = m_dueNs.load(std::memory_order_acquire);
        taken.latest.leadNs = m_leadNs.load(std::memory_order_acquire);
        if (before % 2 == 0 && m_sequence.load(std::memory_order_relaxed) == before)
            break;
        // A write is under way, a few stores long unless its thread was preempted.
        std::this_thread::yield();
    }
    taken.ticks = fired - m_taken;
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
    m_record.disarm();
    m_record.skip();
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
    TickRecord::Taken taken;
    if (!mayCall() || !takeTicks(taken))
        return;
    followLead(taken);
    call(taken);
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
    // A call stands for ticks no other call holds. A message whose tick an earlier call took
    // (merged, or taken just before its flag was set) calls nothing; only the call that repeats
    // a raising one may go without.
    taken = m_record.take();
    if (taken.ticks == 0 && !m_repeatOwed)
        return false;
    m_repeatOwed = false;
    return true;
}

void TickCore::followLead(const TickRecord::Taken &taken)
{
    // The catch-up after a resume came the sleep's length late, not the hand-over's: left out,
    // as every figure of lateness leaves it out.
    if (!m_followLead || taken.ticks == 0 || taken.latest.dueNs == 0 || m_resumeOwed)
        return;
    // From the moment the service meant to fire the latest tick taken to now.
    const auto meant =
        Clock::time_point(std::chrono::nanoseconds(taken.latest.dueNs - taken.latest.leadNs));
    const std::chrono::nanoseconds lead = m_follower.note(m_timerEvent.service()->now() - meant);
    if (lead <= std::chrono::nanoseconds::zero())
        return;
    if (m_timerEvent.service()->timeAdjustLead(m_timerEvent.id(), lead) == TIMERR_NOERROR)
        m_follower.accept(lead);
    else
        m_followLead = false; // it keeps the lead it was given; so do we
}

void TickCore::call(const TickRecord::Taken &taken)
{
    // The call may destroy the timer and this core with it; keep what is needed afterwards.
    const QPointer<QObject> alive(m_owner);
    QObject *const owner = m_owner;
    // A handler's own event loop may call again inside: each call reads its own figures.
    const int outerExpirations = m_expirations;
    const Clock::time_point outerDue = m_due;
    const bool outerAfterResume = m_afterResume;
    m_afterResume = taken.ticks > 0 && std::exchange(m_resumeOwed, false);
    m_expirations = static_cast<int>(std::min<std::uint64_t>(
        taken.ticks, static_cast<std::uint64_t>(std::numeric_limits<int>::max())));
    m_due = Clock::time_point(std::chrono::nanoseconds(taken.latest.dueNs));
    waitForDue(m_due);
    ++m_nesting;
    try {
        m_call();
    } catch (...) {
        if (!alive)
            return HandleException(nullptr);
        leaveCall(outerExpirations, outerDue, outerAfterResume);
        return reportRaise(owner, alive);
    }
    if (!alive)
        return;
    leaveCall(outerExpirations, outerDue, outerAfterResume);
    m_record.disarm(); // the ticks fired during the call were absorbed by it
}

void TickCore::leaveCall(int outerExpirations, Clock::time_point outerDue, bool outerAfterResume)
{
    --m_nesting;
    m_expirations = outerExpirations;
    m_due = outerDue;
    m_afterResume = outerAfterResume;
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

} // namespace mmtimer::detail
