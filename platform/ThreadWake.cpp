// A thread's own wake: one OS timer per thread, watched by its event loop, armed for the earliest
// fire time of the thread's events. Internal.
#include <platform/ThreadWake.h>

#include <mmtimer/Application.h>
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
#include <thread>
#include <unordered_map>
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

struct Event {
    UINT id;
    std::uint64_t seq;       // creation order: ties, and the order a resume is told in
    Clock::time_point start; // on the event's own clock
    nanoseconds period;
    std::uint64_t next; // index of the next tick owed
    ServiceClock clock;
    Accuracy accuracy;
    CatchUp catchUp;
    ThreadTickCallback callback;
    DWORD_PTR user;

    Clock::time_point due() const { return start + period * static_cast<std::int64_t>(next); }
};

// A thread's events, which other threads' kills reach too.
struct Schedule {
    std::mutex mutex;
    std::condition_variable idle; // killers from other threads wait here for a callback
    // In creation order; a thread has few, and each wake looks at all of them.
    std::vector<Event> events;
    std::vector<Event>::iterator find(UINT id)
    {
        return std::find_if(events.begin(), events.end(),
                            [id](const Event &e) { return e.id == id; });
    }
    std::uint64_t nextSeq = 0;
    UINT running = 0; // the event whose callback runs now, outermost
    std::thread::id thread;
    bool ended = false;    // the thread has ended: its events never fire again
    nanoseconds asleep{0}; // the boot-time clock's lead, as this schedule last took it

    Clock::time_point steadyDue(const Event &e) const
    {
        return e.clock == ServiceClock::BootTime ? e.due() - asleep : e.due();
    }
};

struct Registry {
    std::mutex mutex;
    std::unordered_map<UINT, std::shared_ptr<Schedule>> owners; // every event not killed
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

// One delivery taken from the schedule, made outside its lock.
struct Delivery {
    ThreadTick tick;
    std::uint64_t seq;
    ThreadTickCallback callback;
    DWORD_PTR user;
};

class Wake {
public:
    Wake();
    ~Wake();
    Wake(const Wake &) = delete;
    Wake &operator=(const Wake &) = delete;

    bool usable() const { return m_timer.valid() && m_notifier; }
    const std::shared_ptr<Schedule> &schedule() const { return m_schedule; }
    const char *method() const { return m_timer.method(); }
    nanoseconds aheadEstimate() const { return m_ahead.estimate(); }
    // Arms the timer for the earliest fire time of the schedule, or disarms it.
    void rearm();
    // After e was added to the schedule: armed for it if it comes first.
    void added(const Event &e);

private:
    // The instant the thread is to wake, and for a precise tick the due time it spins to.
    struct Next {
        bool any = false;
        Clock::time_point at{};
        bool spin = false;
        Clock::time_point target{};
    };
    Next nextOf(const Schedule &s, const Event &e) const;
    static void fold(Next &into, const Next &next);
    void armFor(Next next);
    void onSignal();
    std::vector<Delivery> takeDue(Clock::time_point now, nanoseconds slept, Next &next);
    void deliver(const std::vector<Delivery> &deliveries);

    os::WakeTimer m_timer;
    std::unique_ptr<QObject> m_notifier;
    std::shared_ptr<Schedule> m_schedule = std::make_shared<Schedule>();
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
    m_schedule->thread = std::this_thread::get_id();
    m_schedule->asleep = readAsleep();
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
        std::lock_guard lock(m_schedule->mutex);
        m_schedule->ended = true;
    }
    if (m_notifier) {
        std::lock_guard lock(registry().mutex);
        --registry().threads;
    }
    m_notifier.reset(); // before the timer it watches
}

// When an event's next tick wakes the thread. A precise tick wakes ahead, by what the wakes
// need, and spins to its due time; any other wakes without a spin before its window closes, by a
// quarter of the window (at most kCoarseMargin) or what the wakes need, and takes every tick due
// by then: the earliest such instant over all events stabs the most windows with one wake.
Wake::Next Wake::nextOf(const Schedule &s, const Event &e) const
{
    const Clock::time_point due = s.steadyDue(e);
    const nanoseconds ahead = m_ahead.ahead(e.period);
    if (e.accuracy == Accuracy::Precise)
        return {true, due - ahead, true, due};
    const Clock::time_point latest = latestFire(e.accuracy, due, e.period);
    const nanoseconds margin =
        std::max(ahead, std::min<nanoseconds>((latest - due) / 4, kCoarseMargin));
    return {true, std::max(due, latest - margin), false, due};
}

void Wake::fold(Next &into, const Next &next)
{
    if (next.any && (!into.any || next.at < into.at))
        into = next;
}

void Wake::rearm()
{
    Next next;
    {
        std::lock_guard lock(m_schedule->mutex);
        for (const Event &e : m_schedule->events)
            fold(next, nextOf(*m_schedule, e));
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

void Wake::added(const Event &e)
{
    Next next;
    {
        std::lock_guard lock(m_schedule->mutex);
        next = nextOf(*m_schedule, e);
    }
    if (!m_armed || next.at < m_armedAt)
        armFor(next);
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
    // A signal before the instant in steady terms is a resume's (the boot-time clock moved
    // on): it says nothing of how late wakes come.
    if (m_timed && now >= m_armedAt)
        m_ahead.note(now - m_armedAt);
    m_armed = false;
    // Spun on the thread itself, bounded: a signal far before its tick (after a resume) spins
    // nothing and the schedule arms again.
    if (m_spin && now < m_target && m_target - now <= kAheadCeiling) {
        const Clock::time_point from = now;
        while (now < m_target) {
            os::spinPause();
            now = Clock::now();
        }
        g_spunNs.fetch_add(nanoseconds(now - from).count(), std::memory_order_relaxed);
    }
    const nanoseconds asleep = readAsleep();
    nanoseconds slept{0};
    {
        std::lock_guard lock(m_schedule->mutex);
        if (asleep - m_schedule->asleep >= kSuspendThreshold) {
            slept = asleep - m_schedule->asleep;
            m_schedule->asleep = asleep;
        }
    }
    Next next;
    const std::vector<Delivery> deliveries = takeDue(now, slept, next);
    // Armed before the callbacks: a handler's own event loop then gets the next tick.
    armFor(next);
    deliver(deliveries);
}

// Resumes first, in creation order, then one record per event due by now, the catch-up rule
// applied; each schedule moves on before any callback runs, so a nested delivery takes only
// what is due after.
std::vector<Delivery> Wake::takeDue(Clock::time_point now, nanoseconds slept, Next &next)
{
    std::vector<Delivery> resumes, ticks;
    std::lock_guard lock(m_schedule->mutex);
    Schedule &s = *m_schedule;
    for (Event &e : s.events) {
        const UINT id = e.id;
        if (slept > nanoseconds::zero()) {
            ThreadTick tick;
            tick.id = id;
            tick.msg = TIME_RESUMED;
            tick.sleptNs = slept.count();
            resumes.push_back({tick, e.seq, e.callback, e.user});
        }
        if (s.steadyDue(e) > now) {
            fold(next, nextOf(s, e));
            continue;
        }
        const Clock::time_point clockNow = e.clock == ServiceClock::BootTime ? now + s.asleep : now;
        const CaughtUp caught = catchUp(e.catchUp, e.due(), e.due(), e.period, clockNow);
        ThreadTick tick;
        tick.id = id;
        if (caught.passedOver) {
            e.start = caught.due;
            e.next = 1;
            tick.ticks = 1;
        } else {
            const auto owed = static_cast<std::uint64_t>((clockNow - e.due()) / e.period) + 1;
            e.next += owed;
            tick.ticks = owed;
        }
        const Clock::time_point latest = e.due() - e.period;
        const Clock::time_point steady =
            e.clock == ServiceClock::BootTime ? latest - s.asleep : latest;
        tick.dueNs = std::chrono::duration_cast<nanoseconds>(steady.time_since_epoch()).count();
        ticks.push_back({tick, e.seq, e.callback, e.user});
        fold(next, nextOf(s, e));
    }
    std::sort(resumes.begin(), resumes.end(),
              [](const Delivery &a, const Delivery &b) { return a.seq < b.seq; });
    std::sort(ticks.begin(), ticks.end(), [](const Delivery &a, const Delivery &b) {
        return a.tick.dueNs != b.tick.dueNs ? a.tick.dueNs < b.tick.dueNs : a.seq < b.seq;
    });
    resumes.insert(resumes.end(), ticks.begin(), ticks.end());
    return resumes;
}

// Each callback only while its event lives: an earlier one may have killed it.
void Wake::deliver(const std::vector<Delivery> &deliveries)
{
    const std::shared_ptr<Schedule> schedule = m_schedule; // a callback cannot end the thread
    for (const Delivery &d : deliveries) {
        UINT outer = 0;
        {
            std::lock_guard lock(schedule->mutex);
            const auto it = schedule->find(d.tick.id);
            if (it == schedule->events.end() || it->seq != d.seq)
                continue;
            outer = schedule->running;
            schedule->running = d.tick.id;
        }
        g_records.fetch_add(1, std::memory_order_relaxed);
        CallReporting(nullptr, [&] { d.callback(d.user, d.tick); });
        {
            std::lock_guard lock(schedule->mutex);
            schedule->running = outer;
        }
        schedule->idle.notify_all();
    }
}

} // namespace

bool threadWakeAvailable()
{
    return currentWake() != nullptr;
}

UINT threadCreateEvent(const ThreadEventRequest &request, UINT reuseId)
{
    if (request.period <= nanoseconds::zero() || !request.callback)
        return 0;
    Wake *wake = currentWake();
    if (!wake)
        return 0;
    const std::shared_ptr<Schedule> &schedule = wake->schedule();
    Registry &r = registry();
    UINT id = reuseId;
    Event added{};
    {
        std::lock_guard lock(r.mutex);
        if (id == 0) {
            id = r.nextId;
            while (id < kFirstId || r.owners.count(id))
                id = id + 1 < kFirstId ? kFirstId : id + 1;
            r.nextId = id + 1;
        } else if (id < kFirstId || r.owners.count(id)) {
            return 0;
        }
        r.owners.emplace(id, schedule);
    }
    {
        std::lock_guard lock(schedule->mutex);
        Event e{id,
                schedule->nextSeq++,
                request.firstDue,
                request.period,
                0,
                request.clock,
                request.accuracy,
                request.catchUp,
                request.callback,
                request.user};
        // A first tick owed long since is a stall: the rule settles it here, which also keeps
        // the arithmetic within range whatever firstDue is.
        const Clock::time_point now = Clock::now();
        const CaughtUp caught = catchUp(e.catchUp, e.start, e.start, e.period, now);
        if (caught.passedOver)
            e.start = caught.due;
        // From here on the schedule counts on its own clock.
        if (e.clock == ServiceClock::BootTime)
            e.start += schedule->asleep;
        schedule->events.push_back(e);
        added = e;
    }
    wake->added(added);
    return id;
}

MMRESULT threadKillEvent(UINT id)
{
    std::shared_ptr<Schedule> schedule;
    {
        Registry &r = registry();
        std::lock_guard lock(r.mutex);
        const auto it = r.owners.find(id);
        if (it == r.owners.end())
            return MMSYSERR_INVALPARAM;
        schedule = std::move(it->second);
        r.owners.erase(it);
    }
    std::unique_lock lock(schedule->mutex);
    if (const auto it = schedule->find(id); it != schedule->events.end())
        schedule->events.erase(it);
    // The thread's own wake notices at its next signal; it arms no further for this event.
    if (std::this_thread::get_id() != schedule->thread)
        schedule->idle.wait(lock, [&] { return schedule->running != id || schedule->ended; });
    return TIMERR_NOERROR;
}

bool threadTakeEvent(UINT id, ThreadEventRequest &request)
{
    std::shared_ptr<Schedule> schedule;
    Registry &r = registry();
    {
        std::lock_guard lock(r.mutex);
        const auto it = r.owners.find(id);
        if (it == r.owners.end() || it->second->thread != std::this_thread::get_id())
            return false;
        schedule = it->second;
        r.owners.erase(it);
    }
    std::lock_guard lock(schedule->mutex);
    const auto it = schedule->find(id);
    if (it == schedule->events.end())
        return false;
    const Event &e = *it;
    request.period = e.period;
    request.firstDue = schedule->steadyDue(e);
    request.clock = e.clock;
    request.accuracy = e.accuracy;
    request.catchUp = e.catchUp;
    request.callback = e.callback;
    request.user = e.user;
    schedule->events.erase(it);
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
