// The schedule alone, on times the test gives it: order, catch-up, single shots, re-anchors,
// sleeps, and counts beyond 32 bits. No Qt and no clock, so it runs natively and under Wine.
// Internal (test).
#include <platform/Schedule_p.h>
#include <platform/testing/Check.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

using namespace platform;
using platform::testing::fail;
using platform::testing::g_failures;
using namespace std::chrono_literals;
using TimePoint = Schedule::TimePoint;

namespace {

void noCallback(UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {}

// A time far from the clock's epoch, as a real steady clock reads.
const TimePoint t0 = TimePoint(1000h);

EventRequest request(std::chrono::nanoseconds period, std::chrono::nanoseconds lead = 0ns,
                     ServiceClock clock = ServiceClock::Steady, bool singleShot = false)
{
    EventRequest r;
    r.period = period;
    r.lead = lead;
    r.callback = noCallback;
    r.clock = clock;
    r.singleShot = singleShot;
    return r;
}

std::int64_t ns(TimePoint t)
{
    return std::chrono::nanoseconds(t - t0).count();
}

// Ticks due together come in creation order; a lead fires a tick early and names itself; an
// event removed or re-anchored leaves nothing stale behind.
void order()
{
    Schedule s;
    const UINT a = s.add(request(10ms), t0);
    const UINT b = s.add(request(5ms), t0);
    const UINT c = s.add(request(10ms, 2ms), t0);
    CHECK(a != 0 && b != 0 && c != 0 && a != b && b != c);
    CHECK_EQ(s.nextFire()->id, b);

    std::vector<TickInfo> ticks;
    s.takeAllDue(t0 + 10ms, ticks);
    // b at 5, c fires at 8 for 10, then a and b at 10 in creation order.
    const std::vector<UINT> ids{b, c, a, b};
    CHECK_EQ(ticks.size(), ids.size());
    for (std::size_t k = 0; k < ticks.size() && k < ids.size(); ++k)
        CHECK_EQ(ticks[k].id, ids[k]);
    CHECK_EQ(ns(ticks[1].due), std::int64_t(10'000'000));
    CHECK_EQ(ticks[1].lead.count(), std::int64_t(2'000'000));
    CHECK_EQ(ticks[3].index, std::uint64_t(1));

    // A lead adjusted beyond the one it was made with is clamped to it.
    CHECK(s.adjustLead(c, 5ms));
    CHECK(!s.adjustLead(0, 1ms));
    ticks.clear();
    s.takeAllDue(t0 + 18ms, ticks);
    CHECK_EQ(ticks.size(), std::size_t(2)); // b at 15, c at 18 for 20
    CHECK_EQ(ticks.back().id, c);

    CHECK(s.remove(b));
    CHECK(!s.remove(b));
    CHECK(s.reanchor(a, t0 + 100ms));
    ticks.clear();
    s.takeAllDue(t0 + 100ms, ticks);
    // c's ticks at 30 .. 100; a once, re-anchored, with its index counted on.
    std::size_t ofA = 0;
    for (const TickInfo &tick : ticks) {
        CHECK(tick.id != b);
        if (tick.id == a) {
            ++ofA;
            CHECK_EQ(ns(tick.due), std::int64_t(100'000'000));
            CHECK_EQ(tick.index, std::uint64_t(1));
        }
    }
    CHECK_EQ(ofA, std::size_t(1));
}

// Late ticks: within the stall bound each fires, one record each; past it the latest owed
// stands for them all and names how many it passed over, on the same phase.
void catchUp()
{
    struct Case {
        const char *name;
        std::chrono::milliseconds late;
        std::size_t records;
        std::uint64_t lastIndex;
        std::uint64_t lastPassedOver;
    };
    const Case cases[] = {
        {"on time", 0ms, 1, 0, 0},
        {"short stall bursts", 35ms, 4, 3, 0},
        {"long stall merges", 5005ms, 1, 500, 500},
    };
    for (const Case &c : cases) {
        Schedule s;
        const UINT id = s.add(request(10ms), t0);
        std::vector<TickInfo> ticks;
        s.takeAllDue(t0 + 10ms + c.late, ticks);
        CHECK_EQ(ticks.size(), c.records);
        if (ticks.empty())
            continue;
        const TickInfo &last = ticks.back();
        CHECK_EQ(last.id, id);
        CHECK_EQ(last.index, c.lastIndex);
        CHECK_EQ(last.passedOver, c.lastPassedOver);
        CHECK_EQ(last.ticks, c.lastPassedOver + 1);
        CHECK_EQ(ns(last.due), std::int64_t(10'000'000) * std::int64_t(c.lastIndex + 1));
        CHECK(!last.resumed);
        if (g_failures)
            std::fprintf(stderr, "  in case '%s'\n", c.name);
        // The schedule keeps its phase.
        CHECK_EQ(ns(s.nextFire()->at), ns(last.due) + 10'000'000);
    }
}

// A single shot is called once, for its own tick, however late; then it is spent until removed.
void singleShot()
{
    for (const auto late : {0ms, 350ms, 5000ms}) {
        Schedule s;
        const UINT id = s.add(request(100ms, 0ns, ServiceClock::Steady, true), t0);
        std::vector<TickInfo> ticks;
        s.takeAllDue(t0 + 100ms + late, ticks);
        CHECK_EQ(ticks.size(), std::size_t(1));
        if (ticks.empty())
            continue;
        CHECK_EQ(ticks[0].index, std::uint64_t(0));
        CHECK_EQ(ticks[0].ticks, std::uint64_t(1));
        CHECK_EQ(ns(ticks[0].due), std::int64_t(100'000'000));
        CHECK(!s.nextFire());
        CHECK(!s.takeDue(t0 + 100h));
        CHECK(s.contains(id));
        CHECK(s.remove(id));
    }
}

// A sleep: a boot-time event's owed ticks come due at once, as one catch-up record counting them
// all, beyond 32 bits if need be; a steady one pauses. A re-anchored boot-time event keeps its
// clock, and the resume's catch-up is flagged.
void sleeps()
{
    struct Case {
        const char *name;
        std::chrono::nanoseconds period;
        std::chrono::nanoseconds slept;
        bool reanchored;
        std::uint64_t passedOver;
    };
    const Case cases[] = {
        {"1 h at 10 ms", 10ms, 1h, false, 360'000 - 1},
        {"1 h at 10 ms after a re-anchor", 10ms, 1h, true, 360'000 - 1},
        {"30 days at 500 us", 500us, 24h * 30, false, 5'184'000'000ULL - 1},
    };
    for (const Case &c : cases) {
        Schedule s;
        const UINT boot = s.add(request(c.period, 0ns, ServiceClock::BootTime), t0);
        const UINT steady = s.add(request(c.period), t0);
        TimePoint now = t0;
        if (c.reanchored) {
            now = t0 + c.period * 3 / 2;
            std::vector<TickInfo> first;
            s.takeAllDue(now, first);
            CHECK(s.reanchor(boot, now + c.period));
        }
        const TimePoint steadyNext = s.nextFire()->at;
        CHECK_EQ(s.setAsleep(c.slept).count(), c.slept.count());
        CHECK_EQ(s.setAsleep(c.slept).count(), std::int64_t(0)); // never twice
        const std::optional<TickInfo> tick = s.takeDue(now);
        CHECK(tick.has_value());
        if (!tick)
            continue;
        CHECK_EQ(tick->id, boot);
        CHECK_EQ(tick->clock == ServiceClock::BootTime, true);
        CHECK(tick->resumed);
        CHECK_EQ(tick->passedOver, c.passedOver);
        CHECK_EQ(tick->steadyDue <= now, true);
        CHECK_EQ(ns(tick->due) - ns(tick->steadyDue), std::chrono::nanoseconds(c.slept).count());
        // Nothing more is owed now; the steady event's next tick is where it was.
        CHECK(!s.takeDue(now));
        CHECK_EQ(ns(s.nextFire()->at) <= ns(steadyNext), true);
        std::vector<TickInfo> next;
        s.takeAllDue(steadyNext, next);
        bool steadyTicked = false;
        for (const TickInfo &t : next)
            steadyTicked = steadyTicked || (t.id == steady && !t.resumed && t.passedOver == 0);
        CHECK(steadyTicked);
        if (g_failures)
            std::fprintf(stderr, "  in case '%s'\n", c.name);
    }
}

// Identifiers: never 0, never one in use, and not reused at once after a remove.
void identifiers()
{
    Schedule s;
    const UINT a = s.add(request(10ms), t0);
    CHECK(s.remove(a));
    const UINT b = s.add(request(10ms), t0);
    CHECK(b != a);
    CHECK(b != 0);
    CHECK_EQ(s.size(), 1);
    // Many removed events leave no growth behind in what is due.
    for (int k = 0; k < 1000; ++k)
        CHECK(s.remove(s.add(request(1h), t0)));
    CHECK_EQ(s.nextFire()->id, b);
}

// Windows: a coarse tick's closes 5 % of its period after its fire time, a very coarse one's at
// the whole second; the one that closes first is the next wake's, and every tick whose fire
// time has come by then is taken with it, none before its fire time.
void windows()
{
    Schedule s;
    EventRequest precise = request(100ms);
    precise.firstDue = t0 + 100ms;
    EventRequest coarse = request(20ms);
    coarse.accuracy = Accuracy::Coarse;
    coarse.firstDue = t0 + 99ms + 500us; // window to 100.5 ms
    EventRequest veryCoarse = request(300ms);
    veryCoarse.accuracy = Accuracy::VeryCoarse;
    veryCoarse.firstDue = t0 + 90ms; // window to the next whole second
    const UINT p = s.add(precise, t0);
    const UINT c = s.add(coarse, t0);
    const UINT v = s.add(veryCoarse, t0);
    // The precise tick's window, 100 ms alone, closes first.
    auto window = s.nextWindow();
    CHECK(window && window->id == p);
    CHECK_EQ(ns(window->start), ns(t0 + 100ms));
    CHECK_EQ(ns(window->end), ns(t0 + 100ms));
    // A wake at 100 ms takes all three: their fire times have come.
    std::vector<TickInfo> due;
    s.takeAllDue(t0 + 100ms, due);
    CHECK_EQ(due.size(), std::size_t(3));
    for (const TickInfo &tick : due)
        CHECK(tick.steadyDue <= t0 + 100ms);
    // Next: the coarse one's, 119.5 to 120.5 ms.
    window = s.nextWindow();
    CHECK(window && window->id == c);
    CHECK_EQ(ns(window->start), ns(t0 + 119ms + 500us));
    CHECK_EQ(ns(window->end), ns(t0 + 120ms + 500us));
    // Taken before its fire time it is not.
    due.clear();
    s.takeAllDue(t0 + 119ms, due);
    CHECK(due.empty());
    CHECK(s.remove(c));
    CHECK(s.remove(p));
    // Alone, the very coarse one's window ends on a whole second.
    window = s.nextWindow();
    CHECK(window && window->id == v);
    CHECK_EQ(ns(window->end), ns(t0 + 1s));
}

// An event detached from one schedule and attached to another keeps its phase and its tick
// count, and the first takes it no more; the request it leaves with makes it anew elsewhere.
void detachAttach()
{
    Schedule from, to;
    EventRequest r = request(10ms);
    r.firstDue = t0 + 10ms;
    const UINT id = from.add(r, t0);
    std::vector<TickInfo> due;
    from.takeAllDue(t0 + 30ms, due); // ticks 0, 1, 2
    CHECK_EQ(due.size(), std::size_t(3));
    const std::optional<Schedule::Detached> moved = from.detach(id);
    CHECK(moved.has_value());
    CHECK(!from.detach(id));
    CHECK(!from.nextFire());
    CHECK_EQ(ns(*moved->request().firstDue), ns(t0 + 40ms));
    CHECK(to.add(request(5ms), t0, 7) == 7);
    CHECK(!to.attach(7, *moved)); // in use
    CHECK(to.attach(id, *moved));
    due.clear();
    to.takeAllDue(t0 + 55ms, due);
    std::vector<std::uint64_t> indices;
    for (const TickInfo &tick : due)
        if (tick.id == id)
            indices.push_back(tick.index);
    CHECK(indices == (std::vector<std::uint64_t>{3, 4}));
}

} // namespace

int main()
{
    order();
    catchUp();
    singleShot();
    sleeps();
    identifiers();
    windows();
    detachAttach();
    if (g_failures) {
        std::fprintf(stderr, "%d checks failed\n", g_failures);
        return 1;
    }
    std::puts("all schedule checks passed");
    return 0;
}
