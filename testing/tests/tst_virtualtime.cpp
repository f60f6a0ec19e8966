// Virtual time over the three faces: long schedules in a moment of real time, what advancing
// delivers and when, a sleep of the machine on either clock, and what it refuses.
#include <mmtimer/MMTimer.h>
#include <mmtimer/Timer.h>
#include <mmtimer/VirtualTime.h>
#include <mmtimer/TimerService.h>

#include <platform/testing/Worker.h>

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QPointer>
#include <QRegularExpression>
#include <QTest>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using mmtimer::Timer;
using mmtimer::testing::VirtualTime;
using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

namespace {

struct Tick {
    Clock::time_point now; // the virtual clock when the slot ran
    Clock::time_point due;
    qint64 expirations;
    bool afterResume;
};

void record(Timer &timer, VirtualTime &time, std::vector<Tick> &ticks)
{
    QObject::connect(&timer, &Timer::timeout, &timer, [&] {
        ticks.push_back({time.now(), timer.dueTime(), timer.expirations(), timer.afterResume()});
    });
}

} // namespace

class TestVirtualTime : public QObject {
    Q_OBJECT

private slots:
    void dayOfTicksOnEveryFace_data();
    void dayOfTicksOnEveryFace();
    void halfHourSingleShot();
    void remainingTimeReadsVirtualTime();
    void advanceToNextStopsAtEachTick();
    void ticksOfOneInstantComeInStartOrder();
    void handlerRestartFollowsVirtualTime();
    void postedEventsRunBeforeTheClocksMove_data();
    void postedEventsRunBeforeTheClocksMove();
    void sleepOnEachClock_data();
    void sleepOnEachClock();
    void shortSleepCoalescesTheTicksOwed();
    void sleepUnderEachPolicy_data();
    void sleepUnderEachPolicy();
    void sleepReachesTMMTimer();
    void slipKeepsItsEventAndClock();
    void monthOfSleepCountsBeyond32Bits_data();
    void monthOfSleepCountsBeyond32Bits();
    void busySingleShotUnderEachPolicy_data();
    void busySingleShotUnderEachPolicy();
    void slipAfterASleepCountsFromTheCatchUp_data();
    void slipAfterASleepCountsFromTheCatchUp();
    void busyThreadUnderEachPolicy_data();
    void busyThreadUnderEachPolicy();
    void otherThreadsAreRefused();
    void advancingFromAHandlerIsRefused();
    void destroyedWithTimersRunningWarns();
    void destroyedByAHandlerOfItsTick_data();
    void destroyedByAHandlerOfItsTick();
    void secondOneIsRefused();
    void advanceNeverWaitsForAnotherThread();
    void hugeDurationsStopAtTheClocksEnd_data();
    void hugeDurationsStopAtTheClocksEnd();
};

// 24 h of a periodic timer: every tick, each on its due time, none doubled or merged.
void TestVirtualTime::dayOfTicksOnEveryFace_data()
{
    QTest::addColumn<bool>("component");
    QTest::addColumn<int>("periodMs");
    QTest::newRow("mmtimer::Timer, 1 min") << false << 60'000;
    QTest::newRow("mmtimer::Timer, 1 s") << false << 1'000;
    QTest::newRow("TMMTimer, 1 min") << true << 60'000;
}

void TestVirtualTime::dayOfTicksOnEveryFace()
{
    QFETCH(bool, component);
    QFETCH(int, periodMs);
    const nanoseconds period = std::chrono::milliseconds(periodMs);
    VirtualTime time;
    const Clock::time_point start = time.now();
    std::vector<Clock::time_point> dues;
    std::vector<qint64> expirations;
    std::unique_ptr<QObject> owner;
    if (component) {
        auto *timer = new TMMTimer(nullptr);
        owner.reset(timer);
        timer->SetOnTimer([&, timer](QObject *) {
            dues.push_back(time.now());
            expirations.push_back(timer->Expirations());
        });
        timer->SetInterval(static_cast<TMMTimer::Cardinal>(periodMs)); // restarts on virtual time
    } else {
        auto *timer = new Timer;
        owner.reset(timer);
        QObject::connect(timer, &Timer::timeout, timer, [&, timer] {
            dues.push_back(timer->dueTime());
            expirations.push_back(timer->expirations());
        });
        timer->start(period);
    }
    QElapsedTimer real;
    real.start();
    time.advance(24h);
    qInfo("24 h at %d ms: %zu ticks in %lld ms of real time", periodMs, dues.size(),
          static_cast<long long>(real.elapsed()));

    const auto expected = static_cast<std::size_t>(24h / period);
    QCOMPARE(dues.size(), expected);
    for (std::size_t k = 0; k < dues.size(); ++k) {
        if (dues[k] != start + period * static_cast<long long>(k + 1))
            QFAIL(qPrintable(QStringLiteral("tick %1 off its due time").arg(k)));
    }
    QCOMPARE(std::count(expirations.begin(), expirations.end(), 1),
             static_cast<long>(expirations.size()));
    QCOMPARE(time.elapsed(), nanoseconds(24h));
}

// A 30 min single shot, by the static form and by a timer: once, on time, then inactive.
void TestVirtualTime::halfHourSingleShot()
{
    VirtualTime time;
    const Clock::time_point start = time.now();
    std::vector<Clock::time_point> fired;
    Timer::singleShot(30min, &time, [&] { fired.push_back(time.now()); });
    Timer timer;
    timer.setSingleShot(true);
    std::vector<Tick> ticks;
    record(timer, time, ticks);
    timer.start(30min);

    time.advance(30min - 1ms);
    QVERIFY(fired.empty());
    QVERIFY(ticks.empty());
    QVERIFY(timer.isActive());
    time.advance(1ms);
    QCOMPARE(fired, std::vector<Clock::time_point>{start + 30min});
    QCOMPARE(ticks.size(), std::size_t(1));
    QCOMPARE(ticks[0].due, start + 30min);
    QVERIFY(!timer.isActive());
    time.advance(24h);
    QCOMPARE(fired.size(), std::size_t(1));
    QCOMPARE(ticks.size(), std::size_t(1));
    QCOMPARE(time.activeTimers(), 0); // the static form's timer is gone too
}

void TestVirtualTime::remainingTimeReadsVirtualTime()
{
    VirtualTime time;
    Timer timer;
    timer.start(1h);
    QCOMPARE(timer.remainingTimeAsNanoseconds(), nanoseconds(1h));
    time.advance(20min);
    QCOMPARE(timer.remainingTimeAsNanoseconds(), nanoseconds(40min));
    QCOMPARE(timer.remainingTime(), 40 * 60 * 1000);
    time.advance(50min); // past the first tick
    QCOMPARE(timer.remainingTimeAsNanoseconds(), nanoseconds(50min));
}

void TestVirtualTime::advanceToNextStopsAtEachTick()
{
    VirtualTime time;
    QVERIFY(!time.advanceToNext()); // nothing runs: nothing moves
    QCOMPARE(time.elapsed(), nanoseconds(0));
    Timer slow;
    Timer fast;
    std::vector<Tick> slowTicks;
    std::vector<Tick> fastTicks;
    record(slow, time, slowTicks);
    record(fast, time, fastTicks);
    slow.start(25min);
    fast.start(10min);
    const std::vector<nanoseconds> stops{10min, 20min, 25min, 30min, 40min, 50min};
    for (nanoseconds at : stops) {
        QVERIFY(time.advanceToNext());
        QCOMPARE(time.elapsed(), at);
    }
    QCOMPARE(fastTicks.size(), std::size_t(5));
    QCOMPARE(slowTicks.size(), std::size_t(2));
}

// Equal due times: the order the timers started in, as the service fires them.
void TestVirtualTime::ticksOfOneInstantComeInStartOrder()
{
    VirtualTime time;
    std::vector<int> order;
    std::vector<std::unique_ptr<Timer>> timers;
    for (int i = 0; i < 4; ++i) {
        timers.push_back(std::make_unique<Timer>());
        QObject::connect(timers.back().get(), &Timer::timeout, [&order, i] { order.push_back(i); });
    }
    for (int i : {2, 0, 3, 1})
        timers[static_cast<std::size_t>(i)]->start(1s);
    time.advance(2s);
    QCOMPARE(order, (std::vector<int>{2, 0, 3, 1, 2, 0, 3, 1}));
}

// A slot that restarts its timer starts it from the virtual now, as real time would.
void TestVirtualTime::handlerRestartFollowsVirtualTime()
{
    VirtualTime time;
    const Clock::time_point start = time.now();
    Timer timer;
    timer.setSingleShot(true);
    std::vector<Clock::time_point> fired;
    QObject::connect(&timer, &Timer::timeout, &timer, [&] {
        fired.push_back(time.now());
        if (fired.size() < 3)
            timer.start(7min);
    });
    timer.start(7min);
    time.advance(1h);
    QCOMPARE(fired, (std::vector<Clock::time_point>{start + 7min, start + 14min, start + 21min}));
}

// What the event loop holds when the test advances (a call the test queued, a trigger on start)
// runs at the time it was posted, before the first tick, as a free loop would have run it; and
// runs even when no tick falls due.
void TestVirtualTime::postedEventsRunBeforeTheClocksMove_data()
{
    QTest::addColumn<bool>("withTimer");
    QTest::addColumn<bool>("sleeping");
    QTest::newRow("advance, a timer due") << true << false;
    QTest::newRow("advance, no timer") << false << false;
    QTest::newRow("sleep") << true << true;
}

void TestVirtualTime::postedEventsRunBeforeTheClocksMove()
{
    QFETCH(bool, withTimer);
    QFETCH(bool, sleeping);
    VirtualTime time;
    const Clock::time_point start = time.now();
    struct Seen {
        char what; // q: the queued call, t: a tick, r: the resume
        Clock::time_point now;
        nanoseconds slept;
        bool operator==(const Seen &o) const
        {
            return what == o.what && now == o.now && slept == o.slept;
        }
    };
    std::vector<Seen> seen;
    const auto see = [&](char what) { seen.push_back({what, time.now(), time.slept()}); };
    Timer timer;
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &Timer::timeout, [&] { see('t'); });
    QObject::connect(&timer, &Timer::resumed, [&] { see('r'); });
    if (withTimer)
        timer.start(5ms);
    QMetaObject::invokeMethod(&timer, [&] { see('q'); }, Qt::QueuedConnection);
    if (sleeping)
        time.sleep(1h);
    else
        time.advance(10ms);
    std::vector<Seen> expected{{'q', start, 0ns}};
    if (sleeping)
        expected.push_back({'r', start, 1h}); // a steady timer owes nothing over the sleep
    else if (withTimer)
        expected.insert(expected.end(), {{'t', start + 5ms, 0ns}, {'t', start + 10ms, 0ns}});
    QVERIFY(seen == expected);
}

// A 2 h sleep 30 min into a 1 h schedule: both clocks hear of it; the steady one pauses, the
// boot-time one owes the ticks of the sleep and, merging (the default policy), gets one call
// that counts them, marked as the resume's, and keeps its phase.
void TestVirtualTime::sleepOnEachClock_data()
{
    QTest::addColumn<bool>("bootTime");
    QTest::newRow("steady") << false;
    QTest::newRow("boot time") << true;
}

void TestVirtualTime::sleepOnEachClock()
{
    QFETCH(bool, bootTime);
    VirtualTime time;
    const Clock::time_point start = time.now();
    Timer timer;
    timer.setClock(bootTime ? Timer::BootTimeClock : Timer::SteadyClock);
    std::vector<Tick> ticks;
    record(timer, time, ticks);
    std::vector<nanoseconds> resumes;
    QObject::connect(&timer, &Timer::resumed, &timer, [&](nanoseconds slept) {
        QVERIFY(ticks.empty()); // before any tick owed over the sleep
        resumes.push_back(slept);
    });
    timer.start(1h);
    time.advance(30min);
    time.sleep(2h);
    QCOMPARE(resumes, std::vector<nanoseconds>{2h});
    QCOMPARE(time.slept(), nanoseconds(2h));
    QCOMPARE(time.elapsed(), nanoseconds(30min)); // the steady clock did not move
    if (bootTime) {
        // Owed: the ticks due at 1 h and 2 h of boot time; one call stands for both.
        QCOMPARE(ticks.size(), std::size_t(1));
        QCOMPARE(ticks[0].expirations, 2);
        QVERIFY(ticks[0].afterResume);
        // Due at boot time start + 2 h, when the steady clock read start.
        QCOMPARE(ticks[0].due, start);
        QCOMPARE(timer.remainingTimeAsNanoseconds(), nanoseconds(30min));
    } else {
        QVERIFY(ticks.empty());
        QCOMPARE(timer.remainingTimeAsNanoseconds(), nanoseconds(30min));
    }
    time.advance(30min);
    QCOMPARE(ticks.size(), std::size_t(bootTime ? 2 : 1));
    QVERIFY(!ticks.back().afterResume);
    QCOMPARE(ticks.back().expirations, 1);
    QCOMPARE(ticks.back().now, start + 1h);
}

// Within kStallBound every tick owed fires at resume: the core merges them into one call that
// counts them.
void TestVirtualTime::shortSleepCoalescesTheTicksOwed()
{
    VirtualTime time;
    Timer timer;
    timer.setClock(Timer::BootTimeClock);
    std::vector<Tick> ticks;
    record(timer, time, ticks);
    timer.start(100ms);
    time.advance(50ms);
    time.sleep(520ms); // boot time 570 ms: the ticks at 100 ... 500 ms are owed
    QCOMPARE(ticks.size(), std::size_t(1));
    QCOMPARE(ticks[0].expirations, 5);
    QVERIFY(ticks[0].afterResume);
    time.advance(30ms); // boot time 600 ms
    QCOMPARE(ticks.size(), std::size_t(2));
    QCOMPARE(ticks[1].expirations, 1);
    QVERIFY(!ticks[1].afterResume);
}

// A 1 h sleep of a 10 ms boot-time timer under each missed-tick policy: one callback at resume
// stands for the 360,000 ticks owed (a stall), the call is the resume's, and its lateness stays
// out of the statistics; what the policy makes of the ticks passed over is its own.
void TestVirtualTime::sleepUnderEachPolicy_data()
{
    QTest::addColumn<Timer::MissedTickPolicy>("policy");
    QTest::newRow("Merge") << Timer::MissedTickPolicy::Merge;
    QTest::newRow("Burst") << Timer::MissedTickPolicy::Burst;
    QTest::newRow("DropLate") << Timer::MissedTickPolicy::DropLate;
    QTest::newRow("Slip") << Timer::MissedTickPolicy::Slip;
}

void TestVirtualTime::sleepUnderEachPolicy()
{
    QFETCH(Timer::MissedTickPolicy, policy);
    VirtualTime time;
    Timer timer;
    timer.setClock(Timer::BootTimeClock);
    timer.setMissedTickPolicy(policy);
    std::vector<Tick> ticks;
    record(timer, time, ticks);
    int missed = 0;
    QObject::connect(&timer, &Timer::ticksMissed, &timer, [&](int count) { missed += count; });
    timer.start(10ms);
    time.advance(1s);
    const std::size_t before = ticks.size();
    QCOMPARE(before, std::size_t(100));
    time.sleep(1h);
    const std::size_t atResume = ticks.size() - before;
    qint64 expirations = 0;
    bool marked = false;
    for (std::size_t i = before; i < ticks.size(); ++i) {
        expirations += ticks[i].expirations;
        marked = marked || ticks[i].afterResume;
    }
    qInfo("%s: %zu calls at resume, standing for %lld ticks; %d counted missed",
          QTest::currentDataTag(), atResume, expirations, missed);
    // The sleep's ticks, due from 1 s + 10 ms to the resume at 1 h 1 s, are owed at resume and
    // go as the policy says: called (merged, or in a capped row) or counted missed, never lost.
    const int owed = static_cast<int>(1h / 10ms);
    QCOMPARE(expirations + missed, owed);
    QVERIFY(atResume == 0 || marked);
    for (std::size_t i = before; i < ticks.size(); ++i)
        QVERIFY(ticks[i].afterResume);
    switch (policy) {
    case Timer::MissedTickPolicy::Merge:
    case Timer::MissedTickPolicy::Slip:
        QCOMPARE(atResume, std::size_t(1));
        QCOMPARE(expirations, owed);
        break;
    case Timer::MissedTickPolicy::Burst:
        QCOMPARE(atResume, std::size_t(timer.burstLimit()));
        QCOMPARE(ticks[before].expirations, owed - timer.burstLimit() + 1);
        QCOMPARE(ticks.back().due, ticks[before].due + 10ms * (timer.burstLimit() - 1));
        break;
    case Timer::MissedTickPolicy::DropLate:
        QVERIFY(atResume <= 1);
        QVERIFY(missed >= owed - 1);
        break;
    }
    QVERIFY(timer.statistics().latenessMax < nanoseconds(1s)); // the sleep's lateness left out
    time.advance(20ms);
    QVERIFY(ticks.size() > before + atResume);
    QVERIFY(!ticks.back().afterResume);
}

// A sleep of 30 days at 500 us owes 5,184,000,000 ticks, beyond 32 bits: the call counts them
// all, or ticksMissed() reports them all, and the statistics agree with the signals.
void TestVirtualTime::monthOfSleepCountsBeyond32Bits_data()
{
    QTest::addColumn<Timer::MissedTickPolicy>("policy");
    QTest::newRow("Merge") << Timer::MissedTickPolicy::Merge;
    QTest::newRow("DropLate") << Timer::MissedTickPolicy::DropLate;
}

void TestVirtualTime::monthOfSleepCountsBeyond32Bits()
{
    QFETCH(Timer::MissedTickPolicy, policy);
    VirtualTime time;
    Timer timer;
    timer.setClock(Timer::BootTimeClock);
    timer.setMissedTickPolicy(policy);
    timer.setDropTolerance(nanoseconds::zero());
    std::vector<Tick> ticks;
    record(timer, time, ticks);
    qint64 missed = 0;
    QObject::connect(&timer, &Timer::ticksMissed, &timer, [&](qint64 count) { missed += count; });
    timer.start(500us);
    time.advance(10ms);
    QCOMPARE(ticks.size(), std::size_t(20));
    time.sleep(24h * 30);
    qint64 called = 0;
    for (std::size_t i = 20; i < ticks.size(); ++i)
        called += ticks[i].expirations;
    const qint64 owed = 5'184'000'000;
    QCOMPARE(called + missed, owed);
    QCOMPARE(quint64(missed), timer.statistics().missed);
    if (policy == Timer::MissedTickPolicy::Merge)
        QCOMPARE(called, owed);
}

// A single shot is an event of one tick: however long its thread is busy, it is called once,
// for its own tick (index 0, due at start + interval), or under DropLate, late beyond the
// tolerance, counted missed once; then it is inactive and nothing more comes.
void TestVirtualTime::busySingleShotUnderEachPolicy_data()
{
    QTest::addColumn<Timer::MissedTickPolicy>("policy");
    QTest::addColumn<int>("calls");
    QTest::newRow("Merge") << Timer::MissedTickPolicy::Merge << 1;
    QTest::newRow("Burst") << Timer::MissedTickPolicy::Burst << 1;
    QTest::newRow("Slip") << Timer::MissedTickPolicy::Slip << 1;
    QTest::newRow("DropLate") << Timer::MissedTickPolicy::DropLate << 0;
}

void TestVirtualTime::busySingleShotUnderEachPolicy()
{
    QFETCH(Timer::MissedTickPolicy, policy);
    QFETCH(int, calls);
    VirtualTime time;
    Timer timer;
    timer.setSingleShot(true);
    timer.setMissedTickPolicy(policy);
    timer.setDropTolerance(50ms);
    std::vector<Tick> ticks;
    std::vector<qint64> indexes;
    record(timer, time, ticks);
    QObject::connect(&timer, &Timer::timeout, &timer, [&] { indexes.push_back(timer.tickIndex()); });
    std::vector<qint64> missed;
    QObject::connect(&timer, &Timer::ticksMissed, &timer, [&](auto count) {
        missed.push_back(count);
        QVERIFY(!timer.isActive()); // it has ended when it hears of its one tick missed
    });
    const Clock::time_point start = time.now();
    timer.start(100ms);
    time.busy(450ms);
    time.advance(1s);
    QCOMPARE(int(ticks.size()), calls);
    if (calls) {
        QCOMPARE(ticks[0].expirations, 1);
        QCOMPARE(ticks[0].due, start + 100ms);
        QCOMPARE(indexes, std::vector<qint64>{0});
        QVERIFY(missed.empty());
    } else {
        QCOMPARE(missed, std::vector<qint64>{1});
    }
    QVERIFY(!timer.isActive());
    QCOMPARE(time.activeTimers(), 0);
    QCOMPARE(timer.statistics().missed, quint64(calls ? 0 : 1));
}

// Slip starts its schedule again on the same event: a late call keeps the identifier and the
// boot-time clock, so a later sleep is owed as on any boot-time timer: one call for all of it.
void TestVirtualTime::slipKeepsItsEventAndClock()
{
    VirtualTime time;
    Timer timer;
    timer.setClock(Timer::BootTimeClock);
    timer.setMissedTickPolicy(Timer::MissedTickPolicy::Slip);
    std::vector<Tick> ticks;
    record(timer, time, ticks);
    bool busyOnce = true;
    QObject::connect(&timer, &Timer::timeout, &timer, [&] {
        if (std::exchange(busyOnce, false))
            time.busy(25ms); // a late call: the schedule starts again after it
    });
    timer.start(10ms);
    const int id = timer.timerId();
    time.advance(100ms);
    QVERIFY(ticks.size() >= 2);
    QCOMPARE(timer.timerId(), id);
    QCOMPARE(timer.clock(), Timer::BootTimeClock);

    const std::size_t before = ticks.size();
    time.sleep(1h);
    QCOMPARE(ticks.size(), before + 1);
    QVERIFY(ticks.back().afterResume);
    QCOMPARE(ticks.back().expirations, int(1h / 10ms));
    QCOMPARE(timer.timerId(), id);
}

// Slip on the boot-time clock: the catch-up call after a sleep is late, so the next call comes
// one period after it returns, and remainingTime() says so.
void TestVirtualTime::slipAfterASleepCountsFromTheCatchUp_data()
{
    QTest::addColumn<qint64>("periodMs");
    QTest::addColumn<qint64>("beforeMs"); // advanced before the sleep
    QTest::addColumn<qint64>("sleepMs");
    QTest::newRow("10 ms, a sleep of 57 ms") << qint64(10) << qint64(15) << qint64(57);
    QTest::newRow("1 h, a sleep of 1 h") << qint64(3'600'000) << qint64(1'800'000)
                                        << qint64(3'600'000);
}

void TestVirtualTime::slipAfterASleepCountsFromTheCatchUp()
{
    QFETCH(qint64, periodMs);
    QFETCH(qint64, beforeMs);
    QFETCH(qint64, sleepMs);
    const auto period = std::chrono::milliseconds(periodMs);
    VirtualTime time;
    Timer timer;
    timer.setClock(Timer::BootTimeClock);
    timer.setMissedTickPolicy(Timer::MissedTickPolicy::Slip);
    std::vector<Tick> ticks;
    record(timer, time, ticks);
    timer.start(period);
    time.advance(std::chrono::milliseconds(beforeMs));
    const std::size_t before = ticks.size();
    time.sleep(std::chrono::milliseconds(sleepMs));
    QCOMPARE(ticks.size(), before + 1);
    QVERIFY(ticks.back().afterResume);
    QCOMPARE(timer.remainingTimeAsNanoseconds(), nanoseconds(period));
    time.advance(period - 1ms);
    QCOMPARE(ticks.size(), before + 1);
    time.advance(1ms);
    QCOMPARE(ticks.size(), before + 2);
    QVERIFY(!ticks.back().afterResume);
    QCOMPARE(ticks.back().expirations, 1);
}

// TMMTimer's schedule is the steady one: it hears of the sleep and owes nothing.
// A thread busy for 450 ms over a 100 ms schedule, outside any handler or in the handler of
// tick 0: the ticks due meanwhile meet the policy as late ones, each late by its own due time;
// the calls after them are on time again.
void TestVirtualTime::busyThreadUnderEachPolicy_data()
{
    QTest::addColumn<Timer::MissedTickPolicy>("policy");
    QTest::addColumn<int>("limit");
    QTest::addColumn<int>("toleranceMs");
    QTest::addColumn<bool>("inHandler");
    QTest::addColumn<QString>("seen"); // expirations@tickIndex (+ms late) of each call
    QTest::addColumn<int>("missed");
    using P = Timer::MissedTickPolicy;
    // Outside a handler the spell runs from the start to 450 ms: ticks 0 to 3 (100 to 400 ms)
    // meet the policy at 450 ms. In tick 0's handler it runs from 100 to 550 ms: ticks 1 to 4
    // fired during a call, so they are absorbed into the next tick's message (600 ms), as on
    // real time, and meet the policy there.
    struct Row {
        const char *name;
        P policy;
        int limit;
        int toleranceMs;
        bool inHandler;
        const char *seen;
        int missed;
    };
    const Row rows[] = {
        {"Merge", P::Merge, 16, 1, false, "4@3+50 1@4+0 1@5+0 1@6+0", 0},
        {"Burst", P::Burst, 16, 1, false, "1@0+350 1@1+250 1@2+150 1@3+50 1@4+0 1@5+0 1@6+0", 0},
        {"Burst, limit 2", P::Burst, 2, 1, false, "3@2+150 1@3+50 1@4+0 1@5+0 1@6+0", 0},
        {"DropLate, keeps the latest", P::DropLate, 16, 60, false, "1@3+50 1@4+0 1@5+0 1@6+0", 3},
        {"DropLate, keeps two", P::DropLate, 16, 160, false, "2@3+50 1@4+0 1@5+0 1@6+0", 2},
        {"DropLate, drops all", P::DropLate, 16, 0, false, "1@4+0 1@5+0 1@6+0", 4},
        // The new schedule starts at the call, 450 ms: 550 and 650 ms.
        {"Slip", P::Slip, 16, 1, false, "4@3+50 1@4+0 1@5+0", 0},
        {"Merge, in a handler", P::Merge, 16, 1, true, "1@0+0 5@5+0 1@6+0", 0},
        {"Burst, in a handler", P::Burst, 16, 1, true,
         "1@0+0 1@1+400 1@2+300 1@3+200 1@4+100 1@5+0 1@6+0", 0},
        {"DropLate, in a handler", P::DropLate, 16, 60, true, "1@0+0 1@5+0 1@6+0", 4},
    };
    for (const Row &row : rows)
        QTest::newRow(row.name) << row.policy << row.limit << row.toleranceMs << row.inHandler
                                << QString::fromLatin1(row.seen) << row.missed;
}

void TestVirtualTime::busyThreadUnderEachPolicy()
{
    QFETCH(Timer::MissedTickPolicy, policy);
    QFETCH(int, limit);
    QFETCH(int, toleranceMs);
    QFETCH(bool, inHandler);
    QFETCH(QString, seen);
    QFETCH(int, missed);
    VirtualTime time;
    Timer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setMissedTickPolicy(policy);
    timer.setBurstLimit(limit);
    timer.setDropTolerance(std::chrono::milliseconds(toleranceMs));
    QStringList calls;
    QObject::connect(&timer, &Timer::timeout, &timer, [&] {
        const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(timer.lateness());
        calls << QStringLiteral("%1@%2+%3").arg(timer.expirations()).arg(timer.tickIndex()).arg(
                     late.count());
        if (inHandler && calls.size() == 1)
            time.busy(450ms);
    });
    int reported = 0;
    QObject::connect(&timer, &Timer::ticksMissed, &timer, [&](int count) { reported += count; });
    timer.start(100ms);
    if (!inHandler)
        time.busy(450ms);
    // Then on to 700 ms: the ticks after the spell, on the schedule kept (Slip: on its new one).
    time.advance(700ms - time.elapsed());
    const QStringList expected = seen.split(QLatin1Char(' '));
    QCOMPARE(calls.join(QLatin1Char(' ')), expected.join(QLatin1Char(' ')));
    QCOMPARE(reported, missed);
    const mmtimer::TimerStatistics statistics = timer.statistics();
    QCOMPARE(statistics.calls, quint64(calls.size()));
    QCOMPARE(statistics.missed, quint64(missed));
}

void TestVirtualTime::sleepReachesTMMTimer()
{
    VirtualTime time;
    TMMTimer timer(nullptr);
    int calls = 0;
    timer.SetOnTimer([&](QObject *) { ++calls; });
    timer.SetInterval(600'000); // 10 min, restarted on virtual time
    std::vector<nanoseconds> resumes;
    QObject::connect(&timer, &TMMTimer::resumed, &timer,
                     [&](nanoseconds slept) { resumes.push_back(slept); });
    time.advance(5min);
    time.sleep(1h);
    QCOMPARE(resumes, std::vector<nanoseconds>{1h});
    QCOMPARE(calls, 0);
    time.advance(5min);
    QCOMPARE(calls, 1);
}

// A timer of another thread is refused with a warning and stays inactive; nothing waits.
void TestVirtualTime::otherThreadsAreRefused()
{
    VirtualTime time;
    platform::testing::Worker worker;
    bool active = true;
    QTest::ignoreMessage(QtWarningMsg,
                         "mmtimer::testing::VirtualTime: a timer of another thread than the "
                         "VirtualTime's cannot run on virtual time; it is not started");
    QTest::ignoreMessage(QtWarningMsg,
                         "mmtimer::Timer::start: timeSetEventNs failed; the timer is not active");
    worker.run([&] {
        Timer timer;
        timer.start(1s);
        active = timer.isActive();
    });
    QVERIFY(!active);
    QCOMPARE(time.activeTimers(), 0);
    bool advanced = true;
    QTest::ignoreMessage(QtWarningMsg,
                         "mmtimer::testing::VirtualTime::advance: call it on the thread that "
                         "made it");
    worker.run([&] {
        const nanoseconds before = time.elapsed();
        time.advance(1s);
        advanced = time.elapsed() != before;
    });
    QVERIFY(!advanced);
}

void TestVirtualTime::advancingFromAHandlerIsRefused()
{
    VirtualTime time;
    Timer timer;
    int calls = 0;
    QObject::connect(&timer, &Timer::timeout, &timer, [&] {
        ++calls;
        time.advance(1h);
    });
    timer.start(1s);
    QTest::ignoreMessage(QtWarningMsg, "mmtimer::testing::VirtualTime::advance: not from a "
                                       "handler of a tick it delivers");
    time.advance(1s);
    QCOMPARE(calls, 1);
    QCOMPARE(time.elapsed(), nanoseconds(1s));
}

void TestVirtualTime::destroyedWithTimersRunningWarns()
{
    Timer timer;
    {
        VirtualTime time;
        timer.start(1s);
        QTest::ignoreMessage(QtWarningMsg, "mmtimer::testing::VirtualTime: destroyed with 1 "
                                           "timers still running on it; they will not tick again");
    }
    timer.stop(); // reaches the service that made the event: no warning, no crash
    QVERIFY(!timer.isActive());
}

// A handler may destroy the VirtualTime whose tick it handles, at once or later: the advance
// under way ends there, and the real service is back.
void TestVirtualTime::destroyedByAHandlerOfItsTick_data()
{
    QTest::addColumn<bool>("later");
    QTest::newRow("delete") << false;
    QTest::newRow("deleteLater") << true;
}

void TestVirtualTime::destroyedByAHandlerOfItsTick()
{
    QFETCH(bool, later);
    QPointer<VirtualTime> time = new VirtualTime;
    Timer timer;
    int calls = 0;
    QObject::connect(&timer, &Timer::timeout, &timer, [&] {
        ++calls;
        timer.stop();
        if (!time)
            return; // the next VirtualTime's tick
        if (later)
            time->deleteLater();
        else
            delete time.data();
    });
    timer.start(10ms);
    time->advance(1s);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(time.isNull());
    QCOMPARE(calls, 1);
    QCOMPARE(&platform::currentTimerService(), &platform::systemTimerService());
    VirtualTime next; // the first is gone: no warning
    timer.start(10ms);
    next.advance(10ms);
    QCOMPARE(calls, 2);
}

// While one lives, another is refused with a warning and installs nothing; destroyed in either
// order, they leave the real service in place.
void TestVirtualTime::secondOneIsRefused()
{
    auto first = std::make_unique<VirtualTime>();
    QTest::ignoreMessage(QtWarningMsg,
                         "mmtimer::testing::VirtualTime: another VirtualTime lives; this one is "
                         "not installed, and its timers and clocks never move");
    auto second = std::make_unique<VirtualTime>();
    Timer timer;
    timer.start(10ms);
    QCOMPARE(first->activeTimers(), 1);
    QCOMPARE(second->activeTimers(), 0);
    QTest::ignoreMessage(QtWarningMsg,
                         "mmtimer::testing::VirtualTime::advance: this VirtualTime was refused, "
                         "as another lived when it was made");
    second->advance(1s);
    QCOMPARE(second->elapsed(), nanoseconds::zero());
    timer.stop();
    first.reset(); // the oldest first
    QCOMPARE(&platform::currentTimerService(), &platform::systemTimerService());
    second.reset();
    QCOMPARE(&platform::currentTimerService(), &platform::systemTimerService());
    timer.start(10ms); // on the real service
    QVERIFY(timer.isActive());
    timer.stop();
}

// A running timer moved to a thread that is busy: advance() delivers what is this thread's and
// returns, without waiting for that thread to take the timer's ticks.
void TestVirtualTime::advanceNeverWaitsForAnotherThread()
{
    VirtualTime time;
    platform::testing::Worker worker;
    auto timer = std::make_unique<Timer>();
    timer->start(10ms);
    std::atomic<bool> release{false};
    std::atomic<bool> releasedByTest{false};
    timer->moveToThread(worker.thread());
    // Busy until the test lets it go; its own bound ends it if advance() waits for it.
    worker.post([&] {
        const QDeadlineTimer bound(30'000);
        while (!release.load() && !bound.hasExpired())
            std::this_thread::sleep_for(1ms);
        releasedByTest = release.load();
    });
    time.advance(100ms);
    release = true;
    worker.run([&] { timer.reset(); });
    QVERIFY(releasedByTest.load());
}

// Durations beyond what the clocks can read move them to their end, with a warning, never
// wrapping around nor leaving them where they were.
void TestVirtualTime::hugeDurationsStopAtTheClocksEnd_data()
{
    QTest::addColumn<int>("call"); // 0 advance(ns), 1 advance(ms), 2 busy(ns), 3 sleep(ns)
    QTest::newRow("advance(nanoseconds::max())") << 0;
    QTest::newRow("advance(300 years in ms)") << 1;
    QTest::newRow("busy(nanoseconds::max())") << 2;
    QTest::newRow("sleep(nanoseconds::max())") << 3;
}

void TestVirtualTime::hugeDurationsStopAtTheClocksEnd()
{
    QFETCH(int, call);
    VirtualTime time;
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("would take the clocks beyond their "
                                                          "range; they move \\d+ ns, to its end$"));
    constexpr qint64 msIn300Years = qint64(300) * 365 * 24 * 3600 * 1000;
    switch (call) {
    case 0:
        time.advance(nanoseconds::max());
        break;
    case 1:
        time.advance(msIn300Years);
        break;
    case 2:
        time.busy(nanoseconds::max());
        break;
    default:
        time.sleep(nanoseconds::max());
        break;
    }
    constexpr auto century = std::chrono::hours(24 * 365 * 100);
    QVERIFY(time.elapsed() + time.slept() > century);
    QVERIFY(time.elapsed() >= nanoseconds::zero());
    QVERIFY(time.slept() >= nanoseconds::zero());
}

QTEST_GUILESS_MAIN(TestVirtualTime)
#include "tst_virtualtime.moc"
