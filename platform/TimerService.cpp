// The real timer service: one thread, a min-heap of deadlines, absolute sleeps.
#include <platform/TimerService_p.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {
namespace {

// steady_clock is CLOCK_MONOTONIC on Linux, the clock a futex wait's absolute deadline is on,
// so sleeps are not stretched by conversions.
using Clock = std::chrono::steady_clock;
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

struct Event {
    std::uint64_t seq; // creation order: breaks ties between equal deadlines
    Clock::time_point start;
    Clock::duration period;
    Clock::duration lead;    // how long before its due time a tick fires
    std::uint64_t next;      // index of the next tick to fire
    Clock::duration maxLead; // the lead it was made with: timeAdjustLead stays within it
    LPTIMECALLBACK callback;
    DWORD_PTR user;

    Clock::time_point due() const { return start + period * static_cast<Clock::rep>(next); }
    Clock::time_point fire() const { return due() - lead; }
};

struct HeapEntry {
    Clock::time_point due; // when the tick fires: its due time less the event's lead
    std::uint64_t seq;
    UINT id;
};

// std::*_heap builds a max-heap; invert so the earliest (due, seq) is on top.
bool later(const HeapEntry &a, const HeapEntry &b)
{
    return a.due != b.due ? a.due > b.due : a.seq > b.seq;
}

// The latest instant first + k * period (k >= 0) not after now, for any first before now:
// reckoned in unsigned arithmetic, as now - first may exceed the signed range.
Clock::time_point latestDue(Clock::time_point first, Clock::duration period, Clock::time_point now)
{
    const auto since = static_cast<std::uint64_t>(now.time_since_epoch().count()) -
                       static_cast<std::uint64_t>(first.time_since_epoch().count());
    const auto step = static_cast<std::uint64_t>(period.count());
    const auto at =
        static_cast<std::uint64_t>(first.time_since_epoch().count()) + since / step * step;
    return Clock::time_point(Clock::duration(static_cast<Clock::rep>(at)));
}

// The early wake: its ceiling, and the steps of its estimate. The down step is twice the up
// step, so the estimate settles where a third of the wakes are earlier than it: those spin for
// the difference, the rest fire late by what the estimate did not cover. A higher quantile
// fires more ticks on time for a spin on more of them: on a 2-CPU virtual machine the third
// took the service's median lateness at 1 ms from ~50 us to ~10, for ~2 us of spin per tick
// (3 to 5 at 10 ms) beside the ~35 us a wake costs there; three quarters spun 8 to 20 us.
constexpr std::chrono::microseconds kWakeAheadCap{200};
constexpr std::chrono::nanoseconds kLatenessUp{500};
constexpr std::chrono::nanoseconds kLatenessDown{1000};

bool inRange(UINT ms)
{
    return ms >= kServicePeriodMin && ms <= kServicePeriodMax;
}

class Service {
public:
    static Service &instance()
    {
        // Deliberately leaked: the thread may still run callbacks while static objects are
        // destroyed at exit, so nothing it touches may go away. shutdown() stops it first.
        static Service *service = [] {
            auto *s = new Service;
            std::atexit([] { Service::instance().shutdown(); });
            return s;
        }();
        return *service;
    }

    MMRESULT beginPeriod(UINT period)
    {
        if (!inRange(period))
            return TIMERR_NOCANDO;
        std::lock_guard lock(m_mutex);
        ++m_periods[period];
        if (m_raised++ == 0)
            wakeLocked(); // the thread picks up the finer slack
        return TIMERR_NOERROR;
    }

    MMRESULT endPeriod(UINT period)
    {
        std::lock_guard lock(m_mutex);
        auto it = m_periods.find(period);
        if (it == m_periods.end())
            return TIMERR_NOCANDO;
        if (--it->second == 0)
            m_periods.erase(it);
        if (--m_raised == 0)
            wakeLocked();
        return TIMERR_NOERROR;
    }

    // The first tick is due at first, or, with first unset, one period from now.
    UINT create(Clock::duration period, std::optional<Clock::time_point> first,
                LPTIMECALLBACK callback, DWORD_PTR user, Clock::duration lead)
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping)
            return 0;
        startThreadLocked();
        UINT id = m_nextId;
        while (id == 0 || m_events.count(id))
            ++id;
        m_nextId = id + 1;
        const auto now = Clock::now();
        Event event{m_nextSeq++, now, period, lead, 1, lead, callback, user};
        if (first) {
            event.start = *first;
            event.next = 0;
            // A first tick owed since beyond the stall bound would be skipped to the latest owed
            // one at its first firing anyway; doing it here keeps the run loop's arithmetic
            // within range whatever first is.
            if (*first < now - kStallBound)
                event.start = latestDue(*first, period, now);
        }
        m_events.emplace(id, event);
        pushLocked({event.fire(), event.seq, id});
        wakeLocked();
        return id;
    }

    MMRESULT kill(UINT id)
    {
        std::unique_lock lock(m_mutex);
        auto it = m_events.find(id);
        if (id == 0 || it == m_events.end())
            return MMSYSERR_INVALPARAM;
        m_events.erase(it);
        // Dead entries stay in the heap until they surface; rebuild when they dominate, so
        // churn of long-period events cannot grow it without bound.
        if (m_heap.size() > 2 * m_events.size() + 64)
            rebuildHeapLocked();
        wakeLocked();
        if (std::this_thread::get_id() != m_threadId)
            m_idle.wait(lock, [&] { return m_running != id; });
        return TIMERR_NOERROR;
    }

    MMRESULT adjustLead(UINT id, Clock::duration lead)
    {
        std::lock_guard lock(m_mutex);
        auto it = m_events.find(id);
        if (id == 0 || it == m_events.end())
            return MMSYSERR_INVALPARAM;
        // Read when the next tick is scheduled, so the tick already scheduled keeps its time.
        it->second.lead = std::clamp(lead, Clock::duration::zero(), it->second.maxLead);
        return TIMERR_NOERROR;
    }

    bool setEarlyWake(bool on)
    {
        std::lock_guard lock(m_mutex);
        const bool was = m_earlyWake;
        m_earlyWake = on;
        wakeLocked();
        return was;
    }

    bool setPriority(int priority)
    {
        if (priority < 0 || priority > sched_get_priority_max(SCHED_FIFO))
            return false;
        std::unique_lock lock(m_mutex);
        if (m_stopping)
            return false;
        startThreadLocked();
        if (std::this_thread::get_id() == m_threadId)
            return applyPriority(priority);
        // Only the thread can be sure of its own policy: ask it, and wait for its answer.
        const std::uint64_t ticket = ++m_priorityAsked;
        m_priorityWanted = priority;
        wakeLocked();
        m_priorityDone.wait(lock, [&] { return m_priorityApplied >= ticket || m_stopping; });
        return m_priorityApplied >= ticket && m_priorityGranted;
    }

    TimerServiceStats stats()
    {
        std::lock_guard lock(m_mutex);
        return {static_cast<int>(m_events.size()),
                m_raised,
                m_slackNs,
                m_callbacks,
                m_earlyWake ? std::chrono::nanoseconds(m_lateness).count() : 0,
                std::chrono::nanoseconds(m_spun).count()};
    }

private:
    // MMTIMER_EARLY_WAKE=off starts the service with the early wake off, for a program that
    // cannot call timeSetServiceEarlyWake before its first timer starts (a QML program run by
    // the qml tool, say).
    Service()
        : m_earlyWake(!earlyWakeOffByEnvironment())
    {
    }

    static bool earlyWakeOffByEnvironment()
    {
        const char *value = std::getenv("MMTIMER_EARLY_WAKE");
        return value && (std::string_view(value) == "off" || std::string_view(value) == "0");
    }

    void startThreadLocked()
    {
        if (m_thread.joinable())
            return;
        m_thread = std::thread([this] { run(); });
        m_threadId = m_thread.get_id();
    }

    void pushLocked(HeapEntry entry)
    {
        m_heap.push_back(entry);
        std::push_heap(m_heap.begin(), m_heap.end(), later);
    }

    void rebuildHeapLocked()
    {
        m_heap.clear();
        for (const auto &[id, event] : m_events)
            m_heap.push_back({event.fire(), event.seq, id});
        std::make_heap(m_heap.begin(), m_heap.end(), later);
    }

    // Any create, kill or change of resolution wakes the thread to look again.
    void wakeLocked()
    {
        m_wakeSeq.store(m_wakeSeq.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        if (m_sleeping)
            syscall(SYS_futex, futexWord(), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }

    // Sleeps until woken or until the absolute CLOCK_MONOTONIC time (none: until woken). A wake
    // between the unlock and the sleep is not lost: the word has changed, so the call returns
    // at once.
    // True when it slept until the deadline, rather than being woken or not sleeping at all.
    bool sleepLocked(std::unique_lock<std::mutex> &lock, const timespec *until)
    {
        const std::uint32_t seq = m_wakeSeq.load(std::memory_order_relaxed);
        m_sleeping = true;
        lock.unlock();
        const long rc = syscall(SYS_futex, futexWord(), FUTEX_WAIT_BITSET_PRIVATE, seq, until,
                                nullptr, FUTEX_BITSET_MATCH_ANY);
        const bool timedOut = rc != 0 && errno == ETIMEDOUT;
        lock.lock();
        m_sleeping = false;
        return timedOut;
    }

    // Waits out the last stretch before until awake, outside the lock: a wake from sleep comes
    // tens of microseconds late, a spin does not. Ends early when anyone wakes the thread.
    void spinLocked(std::unique_lock<std::mutex> &lock, Clock::time_point until)
    {
        const std::uint32_t seq = m_wakeSeq.load(std::memory_order_relaxed);
        lock.unlock();
        const auto from = Clock::now();
        auto now = from;
        while (now < until && m_wakeSeq.load(std::memory_order_acquire) == seq) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
            now = Clock::now();
        }
        lock.lock();
        m_spun += now - from;
    }

    // How far ahead of a fire time the thread wakes: a quantile of how late its timed sleeps
    // end, tracked one step per wake (up when a wake was later than the estimate, down
    // otherwise), within kWakeAheadCap and a quarter of the period, so that the spin stays a
    // small part of the thread's time.
    Clock::duration wakeAheadLocked(Clock::duration period) const
    {
        if (!m_earlyWake)
            return Clock::duration::zero();
        return std::min({m_lateness, Clock::duration(kWakeAheadCap), period / 4});
    }

    void noteLatenessLocked(Clock::duration late)
    {
        if (late > m_lateness)
            m_lateness = std::min<Clock::duration>(m_lateness + kLatenessUp, kWakeAheadCap);
        else
            m_lateness =
                std::max<Clock::duration>(m_lateness - kLatenessDown, Clock::duration::zero());
    }

    std::uint32_t *futexWord()
    {
        return reinterpret_cast<std::uint32_t *>(&m_wakeSeq);
    }

    static timespec timespecOf(Clock::time_point t)
    {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
        return {static_cast<time_t>(ns.count() / 1'000'000'000),
                static_cast<long>(ns.count() % 1'000'000'000)};
    }

    static bool applyPriority(int priority)
    {
        sched_param param{};
        param.sched_priority = priority;
        return pthread_setschedparam(pthread_self(), priority > 0 ? SCHED_FIFO : SCHED_OTHER,
                                     &param) == 0;
    }

    // Only the thread itself can change its slack.
    void applySlackLocked()
    {
        const bool fine = m_raised > 0;
        if (m_slackApplied && fine == m_slackFine)
            return;
        m_slackApplied = true;
        m_slackFine = fine;
        prctl(PR_SET_TIMERSLACK, fine ? 1UL : 0UL, 0, 0, 0); // 0 restores the default
        m_slackNs = static_cast<unsigned long>(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0));
    }

    void run()
    {
        // Named so that it can be told apart in ps, top and debuggers, and counted: a process
        // has one timer service, however it links the library.
        pthread_setname_np(pthread_self(), kServiceThreadName);
        std::unique_lock lock(m_mutex);
        while (!m_stopping) {
            applySlackLocked();
            if (m_priorityApplied < m_priorityAsked) {
                m_priorityGranted = applyPriority(m_priorityWanted);
                m_priorityApplied = m_priorityAsked;
                m_priorityDone.notify_all();
            }
            if (m_heap.empty()) {
                sleepLocked(lock, nullptr);
                continue;
            }
            const HeapEntry top = m_heap.front();
            auto it = m_events.find(top.id);
            if (it == m_events.end() || it->second.seq != top.seq) {
                std::pop_heap(m_heap.begin(), m_heap.end(), later);
                m_heap.pop_back(); // killed
                continue;
            }
            const auto now = Clock::now();
            if (top.due > now) {
                // Any create, kill or change of resolution wakes us to look again.
                const auto wakeAt = top.due - wakeAheadLocked(it->second.period);
                if (wakeAt > now) {
                    const timespec until = timespecOf(wakeAt);
                    if (sleepLocked(lock, &until))
                        noteLatenessLocked(Clock::now() - wakeAt);
                } else {
                    spinLocked(lock, top.due);
                }
                continue;
            }
            std::pop_heap(m_heap.begin(), m_heap.end(), later);
            m_heap.pop_back();

            Event &event = it->second;
            const bool stalled = now - top.due > kStallBound;
            if (stalled) {
                // Skip to the latest tick owed: one callback stands for the whole stall.
                event.next = static_cast<std::uint64_t>((now - event.start) / event.period);
            }
            const auto dueNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                event.due().time_since_epoch());
            // The lead this tick was scheduled with: timeAdjustLead may have changed the
            // event's since.
            const auto leadNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                stalled ? event.lead : event.due() - top.due);
            ++event.next;
            pushLocked({event.fire(), event.seq, top.id});

            const LPTIMECALLBACK callback = event.callback;
            const DWORD_PTR user = event.user;
            m_running = top.id;
            ++m_callbacks;
            lock.unlock();
            callback(top.id, 0, user, static_cast<DWORD_PTR>(dueNs.count()),
                     static_cast<DWORD_PTR>(leadNs.count()));
            lock.lock();
            m_running = 0;
            m_idle.notify_all();
        }
    }

    void shutdown()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
            m_priorityDone.notify_all();
            wakeLocked();
        }
        if (!m_thread.joinable())
            return;
        if (std::this_thread::get_id() == m_threadId)
            m_thread.detach(); // exit() called from a callback: the process is ending anyway
        else
            m_thread.join();
    }

    std::mutex m_mutex;
    // The service thread sleeps on this word with the futex call itself: a condition
    // variable's timed wait costs a second system call on every timeout, that is on every
    // tick. Changed only under m_mutex.
    std::atomic<std::uint32_t> m_wakeSeq{0};
    bool m_sleeping = false;                // the thread is (about to be) asleep on m_wakeSeq
    std::condition_variable m_idle;         // killers wait here for a running callback to return
    std::condition_variable m_priorityDone; // timeSetServicePriority waits here for the thread
    std::uint64_t m_priorityAsked = 0;      // requests made, and answered by the thread
    std::uint64_t m_priorityApplied = 0;
    int m_priorityWanted = 0;
    bool m_priorityGranted = true;
    std::unordered_map<UINT, Event> m_events;
    std::vector<HeapEntry> m_heap;
    std::map<UINT, int> m_periods;
    int m_raised = 0;
    UINT m_nextId = 1;
    std::uint64_t m_nextSeq = 0;
    UINT m_running = 0;
    bool m_stopping = false;
    bool m_earlyWake = true;
    Clock::duration m_lateness{0}; // the estimate wakeAheadLocked() works from
    Clock::duration m_spun{0};     // spent in the early wake's spin, in all
    bool m_slackFine = false;
    bool m_slackApplied = false;
    unsigned long m_slackNs = 0;
    std::uint64_t m_callbacks = 0;
    std::thread m_thread;
    std::thread::id m_threadId;
};

class SystemTimerService final : public TimerService {
public:
    MMRESULT timeGetDevCaps(TIMECAPS *ptc, UINT cbtc) override
    {
        return platform::timeGetDevCaps(ptc, cbtc);
    }
    MMRESULT timeBeginPeriod(UINT uPeriod) override { return platform::timeBeginPeriod(uPeriod); }
    MMRESULT timeEndPeriod(UINT uPeriod) override { return platform::timeEndPeriod(uPeriod); }
    UINT timeSetEvent(UINT uDelay, UINT uResolution, LPTIMECALLBACK lpTimeProc, DWORD_PTR dwUser,
                      UINT fuEvent) override
    {
        return platform::timeSetEvent(uDelay, uResolution, lpTimeProc, dwUser, fuEvent);
    }
    MMRESULT timeKillEvent(UINT uTimerID) override { return platform::timeKillEvent(uTimerID); }
    UINT timeSetEventLead(UINT uDelay, UINT uResolution, LPTIMECALLBACK lpTimeProc,
                          DWORD_PTR dwUser, UINT fuEvent, std::chrono::microseconds lead) override
    {
        return platform::timeSetEventLead(uDelay, uResolution, lpTimeProc, dwUser, fuEvent, lead);
    }
    UINT timeSetEventNs(std::chrono::nanoseconds period, Clock::time_point firstDue,
                        LPTIMECALLBACK lpTimeProc, DWORD_PTR dwUser,
                        std::chrono::nanoseconds lead) override
    {
        return platform::timeSetEventNs(period, firstDue, lpTimeProc, dwUser, lead);
    }
    MMRESULT timeAdjustLead(UINT uTimerID, std::chrono::nanoseconds lead) override
    {
        return platform::timeAdjustLead(uTimerID, lead);
    }
};

std::atomic<TimerService *> g_current{nullptr};

} // namespace

MMRESULT timeGetDevCaps(TIMECAPS *ptc, UINT cbtc)
{
    if (!ptc || cbtc < sizeof(TIMECAPS))
        return TIMERR_NOCANDO;
    ptc->wPeriodMin = kServicePeriodMin;
    ptc->wPeriodMax = kServicePeriodMax;
    return TIMERR_NOERROR;
}

MMRESULT timeBeginPeriod(UINT uPeriod)
{
    return Service::instance().beginPeriod(uPeriod);
}

MMRESULT timeEndPeriod(UINT uPeriod)
{
    return Service::instance().endPeriod(uPeriod);
}

UINT timeSetEvent(UINT uDelay, UINT uResolution, LPTIMECALLBACK lpTimeProc, DWORD_PTR dwUser,
                  UINT fuEvent)
{
    return timeSetEventLead(uDelay, uResolution, lpTimeProc, dwUser, fuEvent,
                            std::chrono::microseconds(0));
}

UINT timeSetEventLead(UINT uDelay, UINT uResolution, LPTIMECALLBACK lpTimeProc, DWORD_PTR dwUser,
                      UINT fuEvent, std::chrono::microseconds lead)
{
    if (!inRange(uDelay) || !inRange(uResolution) || !lpTimeProc || fuEvent != TIME_PERIODIC ||
        lead.count() < 0 || lead >= std::chrono::milliseconds(uDelay))
        return 0;
    return Service::instance().create(std::chrono::milliseconds(uDelay), std::nullopt, lpTimeProc,
                                      dwUser, lead);
}

UINT timeSetEventNs(std::chrono::nanoseconds period, std::chrono::steady_clock::time_point firstDue,
                    LPTIMECALLBACK lpTimeProc, DWORD_PTR dwUser, std::chrono::nanoseconds lead)
{
    if (period < kPeriodFloor || period > kPeriodCeiling || !lpTimeProc || lead.count() < 0 ||
        lead >= period)
        return 0;
    return Service::instance().create(period, firstDue, lpTimeProc, dwUser, lead);
}

MMRESULT timeKillEvent(UINT uTimerID)
{
    return Service::instance().kill(uTimerID);
}

MMRESULT timeAdjustLead(UINT uTimerID, std::chrono::nanoseconds lead)
{
    return Service::instance().adjustLead(uTimerID, lead);
}

bool timeSetServiceEarlyWake(bool on)
{
    return Service::instance().setEarlyWake(on);
}

bool timeSetServicePriority(int priority)
{
    return Service::instance().setPriority(priority);
}

TimerServiceStats timerServiceStats()
{
    return Service::instance().stats();
}

TimerService &systemTimerService()
{
    static SystemTimerService service;
    return service;
}

TimerService &currentTimerService()
{
    TimerService *service = g_current.load(std::memory_order_acquire);
    return service ? *service : systemTimerService();
}

ScopedTimerService::ScopedTimerService(TimerService &service)
    : m_previous(g_current.exchange(&service))
{
}

ScopedTimerService::~ScopedTimerService()
{
    g_current.store(m_previous);
}

} // namespace platform
