// The timer service's rules with no Qt, so that the same source runs natively and on every
// system the service is ported to (Windows, under Wine here): on time, no drift, the catch-up,
// kill is final, resolution raise and release, failures, the OS file's own seam, and a resume. Each
// case runs in a process of its own (`tst_service CASE`; `--list` names them), as the service
// thread starts once per process. Real-clock checks assert counts and order, never elapsed times.
// Internal (test).
#include <platform/Scheduler_p.h>
#include <platform/TimerService_p.h>
#include <platform/os/ServiceThread_p.h>
#include <platform/os/ThreadWake_p.h>
#include <platform/testing/Check.h>

#ifdef _WIN32
// Without the multimedia header, whose timer calls have the names of the service's own.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <poll.h>
#include <pthread.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using namespace platform;
using platform::testing::fail;
using platform::testing::g_failures;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// The bound of every wait for something that must happen; only a failing test reaches it.
constexpr auto kWaitBound = 60s;

template <typename Predicate> [[nodiscard]] bool waitFor(Predicate done)
{
    const auto deadline = Clock::now() + kWaitBound;
    while (!done()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

std::int64_t nsOf(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Every callback of one event, as the service thread saw it.
struct Record {
    struct Tick {
        std::int64_t due;  // dw1
        std::int64_t lead; // dw2
        std::int64_t now;  // the steady clock when the callback ran
    };
    std::mutex mutex;
    std::vector<Tick> ticks;
    std::atomic<int> count{0};

    static void tick(UINT, UINT, DWORD_PTR user, DWORD_PTR dw1, DWORD_PTR dw2)
    {
        auto *self = reinterpret_cast<Record *>(user);
        const auto now = nsOf(Clock::now());
        {
            std::lock_guard lock(self->mutex);
            self->ticks.push_back(
                {dueNsOf(dw1), static_cast<std::int64_t>(dw2), now});
        }
        ++self->count;
    }
    DWORD_PTR user() { return reinterpret_cast<DWORD_PTR>(this); }
    std::vector<Tick> taken()
    {
        std::lock_guard lock(mutex);
        return ticks;
    }
};

void ignoreTick(UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {}

// Tick k of an event is due exactly k periods after its first, however late callbacks ran
// (after a stall of more than kStallBound the service skips whole periods, never part of one);
// no tick comes before its time or twice.
void checkSchedule(const std::vector<Record::Tick> &ticks, std::int64_t periodNs)
{
    for (std::size_t i = 0; i < ticks.size(); ++i) {
        CHECK(ticks[i].now >= ticks[i].due - ticks[i].lead);
        if (i == 0)
            continue;
        const auto step = ticks[i].due - ticks[i - 1].due;
        if (step <= 0 || step % periodNs != 0) {
            fail(__FILE__, __LINE__,
                 "tick " + std::to_string(i) + " came " + std::to_string(step) +
                     " ns after the one before, not a whole number of periods of " +
                     std::to_string(periodNs));
            return;
        }
        // More than one period apart only after a stall beyond the bound.
        if (step != periodNs)
            CHECK(ticks[i].now - ticks[i - 1].now > std::chrono::nanoseconds(kStallBound).count());
    }
}

// On time: each event's first tick one period after its creation, every later one a whole
// period after the one before, none early (its lead counted), none doubled.
void onTime()
{
    struct Row {
        const char *name;
        UINT periodMs;
        std::chrono::microseconds lead;
    };
    const Row rows[] = {
        {"1 ms", 1, 0us}, {"3 ms", 3, 0us}, {"10 ms", 10, 0us}, {"5 ms, 2 ms early", 5, 2000us}};
    constexpr int kTicks = 40;
    struct Running {
        Record record;
        std::int64_t before = 0, after = 0;
        UINT id = 0;
    };
    std::vector<Running> running(std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        running[i].before = nsOf(Clock::now());
        running[i].id = timeSetEventLead(rows[i].periodMs, 1, Record::tick,
                                         running[i].record.user(), TIME_PERIODIC, rows[i].lead);
        running[i].after = nsOf(Clock::now());
        CHECK(running[i].id != 0);
    }
    CHECK(waitFor([&] {
        return std::all_of(running.begin(), running.end(),
                           [](const Running &r) { return r.record.count >= kTicks; });
    }));
    for (auto &r : running)
        CHECK_EQ(timeKillEvent(r.id), TIMERR_NOERROR);
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto ticks = running[i].record.taken();
        const std::int64_t periodNs = std::int64_t(rows[i].periodMs) * 1'000'000;
        std::fprintf(stderr, "  %s: %zu ticks\n", rows[i].name, ticks.size());
        CHECK(ticks.size() >= std::size_t(kTicks));
        if (ticks.empty())
            continue;
        CHECK(ticks[0].due >= running[i].before + periodNs);
        CHECK(ticks[0].due <= running[i].after + periodNs);
        const auto leadNs = std::chrono::nanoseconds(rows[i].lead).count();
        for (const auto &t : ticks)
            CHECK_EQ(t.lead, leadNs);
        checkSchedule(ticks, periodNs);
    }
}

// No drift: a nanosecond period that is no whole number of milliseconds keeps tick k exactly
// k periods after the first due time, and ticks due at once fire in creation order.
void noDrift()
{
    constexpr std::int64_t kPeriodNs = 16'666'667; // 60 Hz
    constexpr int kTicks = 30;
    const auto first = Clock::now() + 5ms;
    Record a, b;
    const UINT idA =
        timeSetEventNs(std::chrono::nanoseconds(kPeriodNs), first, Record::tick, a.user(), 0ns);
    const UINT idB =
        timeSetEventNs(std::chrono::nanoseconds(kPeriodNs), first, Record::tick, b.user(), 0ns);
    CHECK(idA != 0 && idB != 0 && idA != idB);
    CHECK(waitFor([&] { return a.count >= kTicks && b.count >= kTicks; }));
    CHECK_EQ(timeKillEvent(idA), TIMERR_NOERROR);
    CHECK_EQ(timeKillEvent(idB), TIMERR_NOERROR);
    const auto ta = a.taken(), tb = b.taken();
    CHECK(!ta.empty() && ta[0].due == nsOf(first));
    checkSchedule(ta, kPeriodNs);
    checkSchedule(tb, kPeriodNs);
    // The same instants, and each of a's callbacks before b's of the same tick.
    const std::size_t shared = std::min(ta.size(), tb.size());
    for (std::size_t i = 0; i < shared; ++i) {
        CHECK_EQ(ta[i].due, tb[i].due);
        CHECK(ta[i].now <= tb[i].now);
    }
}

// A first due time in the past: within the stall bound every tick owed fires at once, none
// skipped; beyond it, one tick stands for those owed and the schedule keeps its phase.
void catchUp()
{
    constexpr std::int64_t kPeriodNs = 10'000'000;
    struct Row {
        const char *name;
        std::chrono::nanoseconds ago;
    };
    const Row rows[] = {{"5 periods ago", 5 * std::chrono::nanoseconds(kPeriodNs)},
                        {"beyond the stall bound", kStallBound * 5}};
    for (const Row &row : rows) {
        std::fprintf(stderr, "  %s\n", row.name);
        Record r;
        const auto created = Clock::now();
        const auto first = created - row.ago;
        const UINT id =
            timeSetEventNs(std::chrono::nanoseconds(kPeriodNs), first, Record::tick, r.user(), 0ns);
        CHECK(id != 0);
        CHECK(waitFor([&] { return r.count >= 10; }));
        CHECK_EQ(timeKillEvent(id), TIMERR_NOERROR);
        const auto ticks = r.taken();
        checkSchedule(ticks, kPeriodNs);
        if (ticks.empty())
            continue;
        CHECK_EQ((ticks[0].due - nsOf(first)) % kPeriodNs, std::int64_t(0));
        if (row.ago < kStallBound)
            CHECK_EQ(ticks[0].due, nsOf(first));
        else
            CHECK(ticks[0].due > nsOf(created) - kPeriodNs);
    }
}

// A callback that stays busy for a while, so that a kill meets it running.
struct Busy {
    std::atomic<bool> inside{false};
    std::atomic<int> calls{0};

    static void tick(UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR)
    {
        auto *self = reinterpret_cast<Busy *>(user);
        self->inside = true;
        std::this_thread::sleep_for(30ms);
        ++self->calls;
        self->inside = false;
    }
};

struct SelfKill {
    std::atomic<int> calls{0};
    std::atomic<MMRESULT> result{12345};

    static void tick(UINT uTimerID, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR)
    {
        auto *self = reinterpret_cast<SelfKill *>(user);
        ++self->calls;
        self->result = timeKillEvent(uTimerID);
    }
};

// Kill is final: when it returns to another thread the callback is not running and never runs
// again; a callback may kill its own event; a killed identifier stays dead and is not reused.
void killIsFinal()
{
    Busy busy;
    const UINT id =
        timeSetEvent(1, 1, Busy::tick, reinterpret_cast<DWORD_PTR>(&busy), TIME_PERIODIC);
    CHECK(id != 0);
    CHECK(waitFor([&] { return busy.inside.load(); }));
    CHECK_EQ(timeKillEvent(id), TIMERR_NOERROR);
    CHECK(!busy.inside);
    const int calls = busy.calls;
    std::this_thread::sleep_for(100ms);
    CHECK_EQ(busy.calls.load(), calls);
    CHECK_EQ(timeKillEvent(id), MMSYSERR_INVALPARAM);

    SelfKill self;
    const UINT selfId =
        timeSetEvent(2, 1, SelfKill::tick, reinterpret_cast<DWORD_PTR>(&self), TIME_PERIODIC);
    CHECK(selfId != 0 && selfId != id);
    CHECK(waitFor([&] { return self.result != 12345u; }));
    CHECK_EQ(self.result.load(), TIMERR_NOERROR);
    std::this_thread::sleep_for(50ms);
    CHECK_EQ(self.calls.load(), 1);

    // Killed while the thread sleeps towards its first tick: it never comes.
    Record sleeping;
    const UINT distant = timeSetEvent(200, 1, Record::tick, sleeping.user(), TIME_PERIODIC);
    CHECK(distant != 0 && distant != selfId);
    CHECK_EQ(timeKillEvent(distant), TIMERR_NOERROR);
    std::this_thread::sleep_for(400ms);
    CHECK_EQ(sleeping.count.load(), 0);
    CHECK_EQ(timerServiceStats().activeEvents, 0);
}

// The thread answers a priority request only after it has taken up the resolution: a barrier
// after which its slack reflects every raise and release made before.
unsigned long settledSlack()
{
    CHECK(timeSetServicePriority(0));
    return timerServiceStats().currentSlackNs;
}

// Resolution raise and release: counted per value; while any is raised the thread's sleeps are
// as fine as the system allows, and the last release returns them to what they were.
void resolution()
{
    const unsigned long base = settledSlack();
    CHECK_EQ(timeBeginPeriod(1), TIMERR_NOERROR);
    CHECK_EQ(timeBeginPeriod(1), TIMERR_NOERROR);
    CHECK_EQ(timeBeginPeriod(5), TIMERR_NOERROR);
    CHECK_EQ(timerServiceStats().raisedPeriods, 3);
    const unsigned long raised = settledSlack();
    // Finer, or no such setting on this system (0 both times).
    CHECK(raised < base || (raised == 0 && base == 0));
    CHECK_EQ(timeEndPeriod(1), TIMERR_NOERROR);
    CHECK_EQ(timeEndPeriod(5), TIMERR_NOERROR);
    CHECK_EQ(timeEndPeriod(5), TIMERR_NOCANDO);
    CHECK_EQ(settledSlack(), raised); // 1 is still raised once
    CHECK_EQ(timeEndPeriod(1), TIMERR_NOERROR);
    CHECK_EQ(timerServiceStats().raisedPeriods, 0);
    CHECK_EQ(settledSlack(), base);
    CHECK_EQ(timeEndPeriod(1), TIMERR_NOCANDO);
    std::fprintf(stderr, "  slack %lu ns, raised %lu ns; sleeps by %s\n", base, raised,
                 timerServiceStats().sleepMethod);
#ifdef _WIN32
    // The fallback is chosen once, at run time, and named.
    const char *setting = std::getenv("MMTIMER_HIGH_RESOLUTION_TIMER");
    const bool fallback = setting && std::string_view(setting) == "off";
    CHECK_EQ(std::string(timerServiceStats().sleepMethod).find("timeBeginPeriod") !=
                 std::string::npos,
             fallback);
    if (fallback)
        CHECK(raised < base);
#else
    CHECK(raised < base);
#endif
}

// Failures: what the service refuses, with its result, leaving nothing behind.
void arguments()
{
    struct Row {
        const char *name;
        UINT (*call)();
    };
    // Each event call with one argument out of its range; 0 means refused.
    const Row events[] = {
        {"period 0",
         [] {
             return timeSetEvent(0, 1, ignoreTick, 0, TIME_PERIODIC);
         }},
        {"period beyond the longest",
         [] {
             return timeSetEvent(kServicePeriodMax + 1, 1, ignoreTick, 0, TIME_PERIODIC);
         }},
        {"resolution 0",
         [] {
             return timeSetEvent(10, 0, ignoreTick, 0, TIME_PERIODIC);
         }},
        {"no callback",
         [] {
             return timeSetEvent(10, 1, nullptr, 0, TIME_PERIODIC);
         }},
        {"not periodic",
         [] {
             return timeSetEvent(10, 1, ignoreTick, 0, 0);
         }},
        {"lead of a whole period",
         [] {
             return timeSetEventLead(2, 1, ignoreTick, 0, TIME_PERIODIC, 2000us);
         }},
        {"negative lead",
         [] {
             return timeSetEventLead(2, 1, ignoreTick, 0, TIME_PERIODIC, -1us);
         }},
        {"ns period below the floor",
         [] {
             return timeSetEventNs(kPeriodFloor - 1ns, Clock::now(), ignoreTick, 0, 0ns);
         }},
        {"ns period beyond the ceiling",
         [] {
             return timeSetEventNs(kPeriodCeiling + 1ns, Clock::now(), ignoreTick, 0, 0ns);
         }},
        {"ns lead of a whole period",
         [] {
             return timeSetEventNs(1ms, Clock::now(), ignoreTick, 0, 1ms);
         }},
    };
    for (const Row &row : events) {
        if (row.call() != 0)
            fail(__FILE__, __LINE__, std::string("accepted: ") + row.name);
    }
    CHECK_EQ(timerServiceStats().activeEvents, 0);

    TIMECAPS caps{};
    CHECK_EQ(timeGetDevCaps(nullptr, sizeof caps), TIMERR_NOCANDO);
    CHECK_EQ(timeGetDevCaps(&caps, sizeof caps - 1), TIMERR_NOCANDO);
    CHECK_EQ(timeGetDevCaps(&caps, sizeof caps), TIMERR_NOERROR);
    CHECK_EQ(caps.wPeriodMin, kServicePeriodMin);
    CHECK_EQ(caps.wPeriodMax, kServicePeriodMax);
    CHECK_EQ(timeBeginPeriod(0), TIMERR_NOCANDO);
    CHECK_EQ(timeBeginPeriod(kServicePeriodMax + 1), TIMERR_NOCANDO);
    CHECK_EQ(timeEndPeriod(1), TIMERR_NOCANDO);
    CHECK_EQ(timerServiceStats().raisedPeriods, 0);
    CHECK_EQ(timeKillEvent(0), MMSYSERR_INVALPARAM);
    CHECK_EQ(timeKillEvent(12345), MMSYSERR_INVALPARAM);
    CHECK_EQ(timeAdjustLead(12345, 0ns), MMSYSERR_INVALPARAM);

    // Priority: out of range refused; a level the system grants can be given back.
    CHECK(!timeSetServicePriority(-1));
    CHECK(!timeSetServicePriority(os::maxPriority() + 1));
    const bool granted = timeSetServicePriority(1);
    std::fprintf(stderr, "  priority 1 %s\n", granted ? "granted" : "refused");
    CHECK(timeSetServicePriority(0));
}

// No thread to give: every call that needs the service thread fails with nothing made, and
// the service works once a thread can start. First in its process, before anything starts it.
void threadStartFails()
{
    {
        os::ScopedThreadStartFailure noThreads;
        CHECK_EQ(timeSetEvent(1, 1, ignoreTick, 0, TIME_PERIODIC), 0u);
        CHECK_EQ(timeSetEventNs(kPeriodFloor, Clock::now(), ignoreTick, 0, 0ns), 0u);
        CHECK(!timeSetServicePriority(0));
        CHECK_EQ(timerServiceStats().activeEvents, 0);
    }
    Record r;
    const UINT id = timeSetEvent(1, 1, Record::tick, r.user(), TIME_PERIODIC);
    CHECK(id != 0);
    CHECK(waitFor([&] { return r.count >= 3; }));
    CHECK_EQ(timeKillEvent(id), TIMERR_NOERROR);
}

std::string threadName()
{
#ifdef _WIN32
    PWSTR wide = nullptr;
    using GetDescription = HRESULT(WINAPI *)(HANDLE, PWSTR *);
    const auto get = reinterpret_cast<GetDescription>(reinterpret_cast<void (*)()>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    if (!get || FAILED(get(GetCurrentThread(), &wide)) || !wide)
        return "(unknown)";
    std::string name;
    for (const wchar_t *c = wide; *c; ++c)
        name += static_cast<char>(*c);
    LocalFree(wide);
    return name;
#else
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
#endif
}

// The callbacks run on the one service thread, named so that debuggers show it.
void threadNamed()
{
    static std::mutex mutex;
    static std::string seen;
    static std::atomic<bool> done{false};
    const UINT id = timeSetEvent(
        1, 1,
        [](UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {
            std::lock_guard lock(mutex);
            seen = threadName();
            done = true;
        },
        0, TIME_PERIODIC);
    CHECK(id != 0);
    CHECK(waitFor([] { return done.load(); }));
    CHECK_EQ(timeKillEvent(id), TIMERR_NOERROR);
    std::lock_guard lock(mutex);
    if (seen != kServiceThreadName)
        fail(__FILE__, __LINE__, "the service thread is named '" + seen + "'");
}

// The OS file's sleep and wake, without the scheduler: a deadline ends the sleep and not before
// it; a changed word, a wake before the sleep or during it end it at once.
void seam()
{
    std::atomic<std::uint32_t> word{7};
    CHECK(!os::sleepUntil(word, 8, Clock::now() + 10s)); // the word has changed already

    const auto until = Clock::now() + 20ms;
    CHECK(os::sleepUntil(word, 7, until));
    CHECK(Clock::now() >= until);
    CHECK(os::sleepUntil(word, 7, Clock::now() - 1ms)); // a deadline already passed

    // Woken before it sleeps (the wake came after the sleeper read the word): not lost.
    word = 8;
    os::wake(word);
    CHECK(!os::sleepUntil(word, 7, std::nullopt));

    // Woken while it sleeps with no deadline, and with a far one.
    for (const auto deadline : {std::optional<Clock::time_point>(),
                                std::optional<Clock::time_point>(Clock::now() + 1h)}) {
        std::atomic<bool> returned{false};
        const std::uint32_t seen = word;
        std::thread sleeper([&] {
            // A wake from an earlier round may still be pending and end a sleep early: looking
            // again is the caller's part of the contract.
            while (word == seen)
                os::sleepUntil(word, seen, deadline);
            returned = true;
        });
        std::this_thread::sleep_for(20ms);
        word = seen + 1;
        os::wake(word);
        if (!waitFor([&] { return returned.load(); })) {
            fail(__FILE__, __LINE__, "a wake did not end the sleep");
            std::fflush(nullptr);
            std::_Exit(1); // the sleeper cannot be joined
        }
        sleeper.join();
    }
}

// Whether the wake timer's handle signals within bound: what a thread's event loop waits on.
bool signalled(const os::WakeTimer &timer, std::chrono::milliseconds bound)
{
#ifdef _WIN32
    return WaitForSingleObject(reinterpret_cast<HANDLE>(timer.handle()),
                               static_cast<DWORD>(bound.count())) == WAIT_OBJECT_0;
#else
    pollfd fd{static_cast<int>(timer.handle()), POLLIN, 0};
    return poll(&fd, 1, static_cast<int>(bound.count())) == 1 && (fd.revents & POLLIN);
#endif
}

// The OS file's wake timer, without Qt: an instant signals, never before it, and is cleared by
// clear(); one in the past signals at once; arming again replaces the instant; disarmed, or
// armed far off, it stays quiet.
void threadWake()
{
    os::WakeTimer timer;
    CHECK(timer.valid());
    std::printf("wake timer: %s\n", timer.method());

    for (const auto ahead : {3ms, 0ms, -5ms}) {
        const auto at = Clock::now() + ahead;
        CHECK(timer.arm(at));
        CHECK(signalled(timer, kWaitBound));
        CHECK(Clock::now() >= at);
        CHECK(timer.clear());
#ifndef _WIN32
        // Cleared: quiet until armed again (a waitable timer is reset by the wait itself).
        CHECK(!timer.clear());
        CHECK(!signalled(timer, 0ms));
#endif
    }

    // A far instant replaced by a near one signals at the near one, and the reverse not at all.
    CHECK(timer.arm(Clock::now() + 1h));
    const auto soon = Clock::now() + 2ms;
    CHECK(timer.arm(soon));
    CHECK(signalled(timer, kWaitBound));
    CHECK(Clock::now() >= soon);
    timer.clear();
    CHECK(timer.arm(Clock::now() + 2ms));
    CHECK(timer.arm(Clock::now() + 1h));
    CHECK(!signalled(timer, 50ms));

    CHECK(timer.arm(Clock::now() + 2ms));
    timer.disarm();
    CHECK(!signalled(timer, 50ms));
}

// Every callback of any event, a resume's (TIME_RESUMED) and a tick's, in the order they came.
struct Heard {
    UINT id;
    UINT msg;
    std::int64_t dw1;
};
std::mutex g_heardMutex;
std::vector<Heard> g_heard;

void hear(UINT id, UINT msg, DWORD_PTR, DWORD_PTR dw1, DWORD_PTR)
{
    std::lock_guard lock(g_heardMutex);
    g_heard.push_back({id, msg, msg == 0 ? dueNsOf(dw1) : static_cast<std::int64_t>(dw1)});
}

std::vector<Heard> heard()
{
    std::lock_guard lock(g_heardMutex);
    return g_heard;
}

// A suspend, shown to the service by the scheduler's test hook in place of the OS file's
// timeAsleep(), which on this machine only has to hold still: a lead below kSuspendThreshold
// is none; a 2 h one reaches every event (TIME_RESUMED, with its length, in creation order)
// before any tick owed, and then a boot-time 1 h event owes the ticks of the sleep, fired as
// one for the latest (a stall beyond kStallBound), on its phase; a steady one owes nothing.
void resume()
{
    const auto first = os::timeAsleep();
    CHECK(first >= 0ns);
    CHECK(os::timeAsleep() - first < kSuspendThreshold); // no suspend while the test runs

    Scheduler &scheduler = Scheduler::instance();
    const Clock::duration base = scheduler.asleep();
    scheduler.setAsleepSourceForTest([base] { return base + kSuspendThreshold / 2; });
    // A tick of an event made after the hook: the thread has looked at the hook by then.
    const UINT probe = timeSetEventNs(kPeriodFloor, Clock::now(), hear, 0, 0ns);
    CHECK(probe != 0);
    CHECK(waitFor([] { return !heard().empty(); }));
    CHECK_EQ(timeKillEvent(probe), TIMERR_NOERROR);
    for (const Heard &h : heard())
        CHECK_EQ(h.msg, 0u);
    CHECK(scheduler.asleep() == base);
    {
        std::lock_guard lock(g_heardMutex);
        g_heard.clear();
    }

    const Clock::time_point due = Clock::now() + 1h;
    EventRequest request = EventRequest::forSetEventNs(1h, due, hear, 0, 0ns);
    const UINT steady = timeCreateEvent(request);
    request.clock = ServiceClock::BootTime;
    const UINT boot = timeCreateEvent(request);
    CHECK(steady != 0 && boot != 0);
    scheduler.setAsleepSourceForTest([base] { return base + Clock::duration(2h); });
    CHECK(waitFor([] { return heard().size() >= 3; }));
    const std::vector<Heard> seen = heard();
    CHECK_EQ(seen.size(), std::size_t(3));
    if (seen.size() == 3) {
        CHECK_EQ(seen[0].id, steady);
        CHECK_EQ(seen[0].msg, TIME_RESUMED);
        CHECK_EQ(seen[0].dw1, std::chrono::nanoseconds(2h).count());
        CHECK_EQ(seen[1].id, boot);
        CHECK_EQ(seen[1].msg, TIME_RESUMED);
        CHECK_EQ(seen[2].id, boot);
        CHECK_EQ(seen[2].msg, 0u);
        // Due at boot time 2 h after its first's, an hour before it on the steady clock.
        CHECK_EQ(seen[2].dw1, nsOf(due + 1h - 2h));
    }
    CHECK(scheduler.asleep() == base + Clock::duration(2h));
    CHECK_EQ(timeKillEvent(steady), TIMERR_NOERROR);
    CHECK_EQ(timeKillEvent(boot), TIMERR_NOERROR);
    scheduler.setAsleepSourceForTest({});
}

struct Case {
    const char *name;
    void (*run)();
};
const Case kCases[] = {
    {"on_time", onTime},
    {"no_drift", noDrift},
    {"catch_up", catchUp},
    {"kill_is_final", killIsFinal},
    {"resolution", resolution},
    {"arguments", arguments},
    {"thread_start_fails", threadStartFails},
    {"thread_named", threadNamed},
    {"seam", seam},
    {"thread_wake", threadWake},
    {"resume", resume},
};

} // namespace

int main(int argc, char **argv)
{
    // --list names the cases; with names after it, it fails unless they are exactly the cases,
    // so that the build's list of tests cannot miss one.
    if (argc >= 2 && std::strcmp(argv[1], "--list") == 0) {
        std::vector<std::string> mine, given(argv + 2, argv + argc);
        for (const Case &c : kCases) {
            std::printf("%s\n", c.name);
            mine.emplace_back(c.name);
        }
        std::sort(mine.begin(), mine.end());
        std::sort(given.begin(), given.end());
        if (argc > 2 && mine != given) {
            std::fprintf(stderr, "the build runs other cases than these\n");
            return 1;
        }
        return 0;
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CASE | --list\n", argv[0]);
        return 2;
    }
    for (const Case &c : kCases) {
        if (std::strcmp(argv[1], c.name) != 0)
            continue;
        c.run();
        std::printf("%s: %s\n", c.name, g_failures ? "FAIL" : "PASS");
        return g_failures ? 1 : 0;
    }
    std::fprintf(stderr, "no case '%s'\n", argv[1]);
    return 2;
}
