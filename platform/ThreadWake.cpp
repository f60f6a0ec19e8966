// A thread's own wake: one OS timer per thread, watched by its event loop, armed for the earliest
// fire time of the thread's events. Internal.
#include <platform/ThreadWake.h>

#include <mmtimer/Application.h>
#include <platform/Schedule_p.h>
#include <platform/TimerService_p.h>
#include <platform/WakeAhead_p.h>
#include <platform/os/ServiceThread_p.h>
#include <platform/os/ThreadWake_p.h>

#include <QAbstractEventDispatcher>
#include <QThreadStorage>
#ifdef Q_OS_WIN
#include <QWinEventNotifier>
#else
#include <QSocketNotifier>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

// Identifiers of their own, far above the service's, which count from 1.
constexpr UINT kFirstId = 1u << 30;

// The early wake as the service's (the same ceiling), settling above three quarters of the
// wakes rather than a third: the thread that wakes runs the handler itself, so a wake that comes
// late is a late call, while the spin of an early one is a few microseconds of a thread that
// wakes anyway.
constexpr nanoseconds kAheadCeiling = std::chrono::microseconds(200);
constexpr nanoseconds kAheadUp{3000};
constexpr nanoseconds kAheadDown{1000};

// How long before its window closes a coarse tick's wake is asked for, at most: wakes come late
// now and then by far more than the estimate, and the window must hold every one, while the rest
// of the window is what other ticks share the wake in.
constexpr nanoseconds kCoarseMargin = std::chrono::milliseconds(1);

// Where the wake timer does not count a suspend, the thread looks at least this often while it
// has events, so that it hears of a resume within that much, as the service does.
constexpr std::chrono::seconds kResumeCheck{1};

// A thread's schedule, which other threads' kills reach too: under its mutex.
struct ThreadState {
    std::mutex mutex;
    std::condition_variable idle; // killers from other threads wait here for a callback
    Schedule schedule;
    UINT running = 0; // the event whose callback runs now, innermost
    std::thread::id thread;
    bool ended = false; // the thread has ended: its events never fire again
};

struct Registry {
    std::mutex mutex;
    std::unordered_map<UINT, std::shared_ptr<ThreadState>> owners; // every event not killed
    UINT nextId = kFirstId;
    int threads = 0;
};

// Leaked: threads may end, and kill their events, while static objects are destroyed at exit.
Registry &registry()
{
    static auto *r = new Registry;
    return *r;
}

std::mutex g_asleepMutex;
std::function<nanoseconds()> g_asleepSource; // the test hook's, or empty

nanoseconds readAsleep()
{
    {
        std::lock_guard lock(g_asleepMutex);
        if (g_asleepSource)
            return g_asleepSource();
    }
    return os::timeAsleep();
}

std::atomic<std::uint64_t> g_wakes{0};
std::atomic<std::uint64_t> g_records{0};
std::atomic<std::int64_t> g_spunNs{0};

// What one wake hands the callbacks, made outside the schedule's lock: the resumes, then the
// records, then one TIME_DELIVER per event that had a record.
struct Batch {
    Schedule::Duration slept{0};
    std::vector<UINT> resumed;
    std::vector<TickInfo> ticks;
};

class Wake {
public:
    Wake();
    ~Wake();
    Wake(const Wake &) = delete;
    Wake &operator=(const Wake &) = delete;

    bool usable() const { return m_timer.valid() && m_notifier; }
    const std::shared_ptr<ThreadState> &state() const { return m_state; }
    const char *method() const { return m_timer.method(); }
    nanoseconds aheadEstimate() const { return m_ahead.estimate(); }
    // Arms the timer for the window of the schedule that closes first, or disarms it.
    void rearm();

private:
    // The instant the thread is to wake, and for a precise tick the fire time it spins to.
    struct Next {
        bool any = false;
        Clock::time_point at{};
        bool spin = false;
        Clock::time_point target{};
    };
    Next nextLocked() const;
    void armFor(Next next);
    void onSignal();
    void deliver(const Batch &batch);
    void call(UINT id, UINT msg, DWORD_PTR dw1, DWORD_PTR dw2);

    os::WakeTimer m_timer;
    std::unique_ptr<QObject> m_notifier;
    std::shared_ptr<ThreadState> m_state = std::make_shared<ThreadState>();
    WakeAhead m_ahead{kAheadCeiling, kAheadUp, kAheadDown};
    bool m_armed = false;
    bool m_timed = false; // armed for an instant still to come: its lateness teaches the estimate
    Clock::time_point m_armedAt{};
    bool m_spin = false; // the wake is for a precise tick: spin from the wake to m_target
    Clock::time_point m_target{};
};

// QThreadStorage deletes a thread's wake when the thread ends, before its event dispatcher
// goes, and the main thread's when the application object is destroyed. Leaked, as the
// registry is.
QThreadStorage<Wake *> &wakes()
{
    static auto *storage = new QThreadStorage<Wake *>;
    return *storage;
}

// The calling thread's wake, made on first use; null where the thread cannot have one.
Wake *currentWake()
{
    QThreadStorage<Wake *> &storage = wakes();
    if (storage.hasLocalData())
        return storage.localData();
    if (!QAbstractEventDispatcher::instance())
        return nullptr; // none yet: asked again later, as the thread may still get one
    auto *wake = new Wake;
    if (!wake->usable()) {
        delete wake;
        wake = nullptr;
    }
    storage.setLocalData(wake); // a thread the system gave no timer is not asked again
    return wake;
}

Wake::Wake()
{
    m_state->thread = std::this_thread::get_id();
    m_state->schedule.setAsleep(std::chrono::duration_cast<Schedule::Duration>(readAsleep()));
    if (!m_timer.valid())
        return;
#ifdef Q_OS_WIN
    auto *notifier = new QWinEventNotifier(reinterpret_cast<Qt::HANDLE>(m_timer.handle()));
    QObject::connect(notifier, &QWinEventNotifier::activated, notifier, [this] { onSignal(); });
#else
    auto *notifier =
        new QSocketNotifier(static_cast<qintptr>(m_timer.handle()), QSocketNotifier::Read);
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [this] { onSignal(); });
#endif
    m_notifier.reset(notifier);
    std::lock_guard lock(registry().mutex);
    ++registry().threads;
}

Wake::~Wake()
{
    {
        std::lock_guard lock(m_state->mutex);
        m_state->ended = true;
    }
    m_state->idle.notify_all();
    if (m_notifier) {
        std::lock_guard lock(registry().mutex);
        --registry().threads;
    }
    m_notifier.reset(); // before the timer it watches
}

// A precise tick wakes ahead, by what the wakes need, and spins to its fire time; any other
// wakes without a spin before its window closes, by a quarter of the window (at most
// kCoarseMargin) or what the wakes need, and takes every tick due by then: the window that
// closes first, stabbed as late as it safely can be, takes the most others with it.
Wake::Next Wake::nextLocked() const
{
    const std::optional<Schedule::Window> window = m_state->schedule.nextWindow();
    if (!window)
        return {};
    const nanoseconds ahead = m_ahead.ahead(window->period);
    if (window->end == window->start)
        return {true, window->start - ahead, true, window->start};
    const nanoseconds margin =
        std::max(ahead, std::min<nanoseconds>((window->end - window->start) / 4, kCoarseMargin));
    return {true, std::max(window->start, window->end - margin), false, window->start};
}

void Wake::rearm()
{
    Next next;
    {
        std::lock_guard lock(m_state->mutex);
        next = nextLocked();
    }
    armFor(next);
}

void Wake::armFor(Next next)
{
    if (!next.any) {
        if (m_armed)
            m_timer.disarm();
        m_armed = false;
        return;
    }
    const Clock::time_point now = Clock::now();
    bool timed = true;
    if (!m_timer.countsSuspend() && next.at > now + kResumeCheck) {
        next = {true, now + kResumeCheck, false, {}};
        timed = false; // a look for a resume, not a tick's wake: its lateness says nothing
    }
    m_spin = next.spin;
    m_target = next.target;
    if (m_armed && next.at == m_armedAt)
        return;
    m_armed = m_timer.arm(next.at);
    m_armedAt = next.at;
    m_timed = timed && next.at > now;
}

void Wake::onSignal()
{
    g_wakes.fetch_add(1, std::memory_order_relaxed);
    const bool expired = m_timer.clear();
    Clock::time_point now = Clock::now();
    if (!expired || !m_armed) {
        rearm(); // a spurious signal, or one a disarm came too late for
        return;
    }
    // On a timer that does not count a suspend, a signal before its instant is the system's
    // rounding of the wait (Wine rounds a relative wait to its own tick): the rest is waited
    // again, so that a coarse tick is still taken where its wake was placed in its window.
    if (!m_timer.countsSuspend() && now < m_armedAt) {
        m_armed = false;
        rearm();
        return;
    }
    // A signal before the instant in steady terms is a resume's (the boot-time clock moved
    // on): it says nothing of how late wakes come.
    if (m_timed && now >= m_armedAt)
        m_ahead.note(now - m_armedAt);
    m_armed = false;
    // Spun on the thread itself, bounded: a signal far before its tick (after a resume) spins
    // nothing and the schedule arms again. The schedule is handed the instant the spin ends at,
    // and the next wake armed, while the thread waits anyway: once the spin reaches it, the
    // records go out at once, never before their time.
    const bool spin = m_spin && now < m_target && m_target - now <= kAheadCeiling;
    const Clock::time_point at = spin ? m_target : now;
    const auto asleep = std::chrono::duration_cast<Schedule::Duration>(readAsleep());
    Batch batch;
    Next next;
    {
        std::lock_guard lock(m_state->mutex);
        Schedule &schedule = m_state->schedule;
        if (asleep - schedule.asleep() >= kSuspendThreshold) {
            batch.slept = schedule.setAsleep(asleep);
            batch.resumed = schedule.inCreationOrder();
        }
        // Each event moves on before any callback runs, so a nested delivery takes only what
        // is due after.
        schedule.takeAllDue(at, batch.ticks);
        next = nextLocked();
    }
    // Armed before the callbacks: a handler's own event loop then gets the next tick.
    armFor(next);
    if (spin) {
        const Clock::time_point from = now;
        while (now < at) {
            os::spinPause();
            now = Clock::now();
        }
        g_spunNs.fetch_add(nanoseconds(now - from).count(), std::memory_order_relaxed);
    }
    deliver(batch);
}

// The callback of an event, only while it lives: an earlier callback may have killed it.
void Wake::call(UINT id, UINT msg, DWORD_PTR dw1, DWORD_PTR dw2)
{
    const std::shared_ptr<ThreadState> state = m_state; // a callback cannot end the thread
    LPTIMECALLBACK callback = nullptr;
    DWORD_PTR user = 0;
    UINT outer = 0;
    {
        std::lock_guard lock(state->mutex);
        if (!state->schedule.callback(id, callback, user))
            return;
        outer = std::exchange(state->running, id);
    }
    CallReporting(nullptr, [&] { callback(id, msg, user, dw1, dw2); });
    {
        std::lock_guard lock(state->mutex);
        state->running = outer;
    }
    state->idle.notify_all();
}

// Resumes first, in creation order; then every record, counted where it goes; then, per event
// in the order its first record came, the call that hands them to it.
void Wake::deliver(const Batch &batch)
{
    for (const UINT id : batch.resumed)
        call(id, TIME_RESUMED, static_cast<DWORD_PTR>(batch.slept.count()), 0);
    std::vector<UINT> handed;
    for (const TickInfo &tick : batch.ticks) {
        call(tick.id, 0, reinterpret_cast<DWORD_PTR>(&tick), 0);
        if (std::find(handed.begin(), handed.end(), tick.id) == handed.end())
            handed.push_back(tick.id);
    }
    g_records.fetch_add(batch.ticks.size(), std::memory_order_relaxed);
    for (const UINT id : handed)
        call(id, TIME_DELIVER, 0, 0);
}

} // namespace

struct ThreadEventMove::State {
    Schedule::Detached event;
};

EventRequest ThreadEventMove::request() const
{
    return m_state ? m_state->event.request() : EventRequest{};
}

void ThreadEventMove::reanchor(Clock::time_point firstDue)
{
    if (m_state)
        m_state->event.reanchor(firstDue);
}

bool threadWakeAvailable()
{
    return currentWake() != nullptr;
}

// Identifiers of every thread's events together, so that a kill from any thread finds its
// event's schedule.
UINT threadCreateEvent(const EventRequest &request)
{
    if (request.period <= nanoseconds::zero() || request.lead != nanoseconds::zero() ||
        !request.callback)
        return 0;
    Wake *wake = currentWake();
    if (!wake)
        return 0;
    const std::shared_ptr<ThreadState> &state = wake->state();
    Registry &r = registry();
    UINT id = 0;
    {
        std::lock_guard lock(r.mutex);
        id = r.nextId;
        while (id < kFirstId || r.owners.count(id))
            id = id + 1 < kFirstId ? kFirstId : id + 1;
        r.nextId = id + 1;
        r.owners.emplace(id, state);
    }
    {
        std::lock_guard lock(state->mutex);
        state->schedule.add(request, Clock::now(), id);
    }
    wake->rearm();
    return id;
}

MMRESULT threadKillEvent(UINT id)
{
    std::shared_ptr<ThreadState> state;
    {
        Registry &r = registry();
        std::lock_guard lock(r.mutex);
        const auto it = r.owners.find(id);
        if (it == r.owners.end())
            return MMSYSERR_INVALPARAM;
        state = std::move(it->second);
        r.owners.erase(it);
    }
    std::unique_lock lock(state->mutex);
    state->schedule.remove(id);
    // The thread's own wake arms no further for it; a signal armed for it finds nothing.
    if (std::this_thread::get_id() != state->thread)
        state->idle.wait(lock, [&] { return state->running != id || state->ended; });
    return TIMERR_NOERROR;
}

namespace {

// The calling thread's state of event id, or null when it is unknown or another thread's.
std::shared_ptr<ThreadState> ownState(UINT id)
{
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    const auto it = r.owners.find(id);
    if (it == r.owners.end() || it->second->thread != std::this_thread::get_id())
        return nullptr;
    return it->second;
}

} // namespace

MMRESULT threadReanchorEvent(UINT id, Clock::time_point firstDue)
{
    const std::shared_ptr<ThreadState> state = ownState(id);
    Wake *wake = currentWake();
    if (!state || !wake)
        return MMSYSERR_INVALPARAM;
    {
        std::lock_guard lock(state->mutex);
        if (!state->schedule.reanchor(id, firstDue))
            return MMSYSERR_INVALPARAM;
    }
    wake->rearm();
    return TIMERR_NOERROR;
}

bool threadDetachEvent(UINT id, ThreadEventMove &move)
{
    const std::shared_ptr<ThreadState> state = ownState(id);
    if (!state)
        return false;
    std::optional<Schedule::Detached> detached;
    {
        std::lock_guard lock(state->mutex);
        detached = state->schedule.detach(id);
    }
    if (!detached)
        return false;
    {
        Registry &r = registry();
        std::lock_guard lock(r.mutex);
        r.owners.erase(id);
    }
    move.m_state = std::make_shared<ThreadEventMove::State>(ThreadEventMove::State{*detached});
    return true;
}

bool threadAttachEvent(UINT id, const ThreadEventMove &move)
{
    Wake *wake = currentWake();
    if (!wake || !move.m_state || id < kFirstId)
        return false;
    const std::shared_ptr<ThreadState> &state = wake->state();
    {
        Registry &r = registry();
        std::lock_guard lock(r.mutex);
        if (!r.owners.emplace(id, state).second)
            return false;
    }
    {
        std::lock_guard lock(state->mutex);
        state->schedule.attach(id, move.m_state->event);
    }
    wake->rearm();
    return true;
}

void setThreadWakeAsleepSourceForTest(std::function<nanoseconds()> source)
{
    std::lock_guard lock(g_asleepMutex);
    g_asleepSource = std::move(source);
}

ThreadWakeStats threadWakeStats()
{
    ThreadWakeStats stats;
    {
        Registry &r = registry();
        std::lock_guard lock(r.mutex);
        stats.activeEvents = static_cast<int>(r.owners.size());
        stats.threads = r.threads;
    }
    stats.wakes = g_wakes.load(std::memory_order_relaxed);
    stats.records = g_records.load(std::memory_order_relaxed);
    stats.spunNs = g_spunNs.load(std::memory_order_relaxed);
    QThreadStorage<Wake *> &storage = wakes();
    if (storage.hasLocalData() && storage.localData()) {
        stats.wakeAheadNs = storage.localData()->aheadEstimate().count();
        stats.method = storage.localData()->method();
    }
    return stats;
}

} // namespace platform
