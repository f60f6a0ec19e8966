// The real timer service: argument checks, identifiers, resolution counts, the kill guarantee,
// nanosecond schedules and tick counts on the real clock. Real-clock checks assert counts and
// order, never times.
#include <platform/TimerService_p.h>
#include <platform/testing/CheckingTimerService.h>
#include <platform/testing/Wait.h>

#include <QDeadlineTimer>
#include <QScopeGuard>
#include <QTest>

#if defined(_WIN32)
// The thread priority alone, without the multimedia calls of the same names as the service's.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <pthread.h>
#include <sched.h>
#endif

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

using namespace platform;
using platform::testing::kWaitMs;

namespace {

void countTick(UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR)
{
    reinterpret_cast<std::atomic<int> *>(user)->fetch_add(1);
}

void ignoreTick(UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {}

// A callback that stays busy for a while, so that a kill often meets it running.
struct BusyTicks {
    std::atomic<int> calls{0};
    std::atomic<bool> inside{false};
    std::atomic<bool> killed{false};
    std::atomic<int> afterKill{0};

    static void tick(UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR)
    {
        auto *self = reinterpret_cast<BusyTicks *>(user);
        self->inside = true;
        if (self->killed)
            ++self->afterKill;
        ++self->calls;
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        self->inside = false;
    }
};

struct SelfKill {
    std::atomic<UINT> id{0};
    std::atomic<int> calls{0};
    std::atomic<MMRESULT> result{12345};

    static void tick(UINT uTimerID, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR)
    {
        auto *self = reinterpret_cast<SelfKill *>(user);
        ++self->calls;
        self->result = timeKillEvent(uTimerID);
    }
};

struct Order {
    std::mutex mutex;
    std::vector<std::pair<DWORD_PTR, DWORD_PTR>> fired; // (event, due time)

    static void tick(UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR);
};
Order *g_order = nullptr;
void Order::tick(UINT, UINT, DWORD_PTR user, DWORD_PTR dw1, DWORD_PTR)
{
    std::lock_guard lock(g_order->mutex);
    g_order->fired.emplace_back(user, static_cast<DWORD_PTR>(dueNsOf(dw1)));
}

using Clock = std::chrono::steady_clock;

std::int64_t nsOf(Clock::time_point t)
{
    return std::chrono::nanoseconds(t.time_since_epoch()).count();
}

// Every callback's arrival and the due time it names, in ns.
struct DueLog {
    std::mutex mutex;
    std::vector<std::pair<std::int64_t, std::int64_t>> calls; // (now, due)

    static void tick(UINT, UINT, DWORD_PTR user, DWORD_PTR dw1, DWORD_PTR)
    {
        const std::int64_t now = nsOf(Clock::now());
        auto *self = reinterpret_cast<DueLog *>(user);
        std::lock_guard lock(self->mutex);
        self->calls.emplace_back(now, dueNsOf(dw1));
    }
    [[nodiscard]] bool waitFor(std::size_t n)
    {
        return platform::testing::waitFor([&] {
            std::lock_guard lock(mutex);
            return calls.size() >= n;
        });
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> taken()
    {
        std::lock_guard lock(mutex);
        return calls;
    }
};

// Makes an event of either kind with a period of periodNs (whole ms for timeSetEvent).
UINT makeEvent(bool ns, std::int64_t periodNs, LPTIMECALLBACK proc, DWORD_PTR user)
{
    if (!ns) {
        const auto ms = static_cast<UINT>(periodNs / 1'000'000);
        return timeSetEvent(ms, ms, proc, user, TIME_PERIODIC);
    }
    const std::chrono::nanoseconds period(periodNs);
    return timeSetEventNs(period, Clock::now() + period, proc, user, std::chrono::nanoseconds(0));
}

} // namespace

class TestTimerService : public QObject {
    Q_OBJECT

private slots:
    void badArgumentsGetTheirCodes_data();
    void badArgumentsGetTheirCodes();
    void devCapsReportsTheRange();
    void periodCountsPerValue();
    void raisedResolutionSetsFinestSlack();
    void staleIdentifierReturns11();
    void fiveMillisecondEventTicksForOneSecond();
    void callbacksCarryTheirDueTime_data();
    void callbacksCarryTheirDueTime();
    void adjustedLeadTakesOverFromTheNextTick_data();
    void adjustedLeadTakesOverFromTheNextTick();
    void noCallbackAfterKillReturns();
    void killFromInsideTheCallback();
    void equalPeriodsFireInCreationOrder();
    void servicePriorityIsTheThreads();
    void nsBadArgumentsReturn0_data();
    void nsBadArgumentsReturn0();
    void nsCallbacksCarryExactDueTimes_data();
    void nsCallbacksCarryExactDueTimes();
    void nsFirstDueLongPastSkipsToTheLatestTick_data();
    void nsFirstDueLongPastSkipsToTheLatestTick();
    void nsTicksAddUpToElapsedOverPeriod();
    void nsEventsShareTheIdentifiers();
    void lateTicksFollowTheCatchUpRule_data();
    void lateTicksFollowTheCatchUpRule();
    void leadBeyondTheStallBoundFiresNoTickTwice();
    void noCallbackAfterKillReturns_data();
    void killFromInsideTheCallback_data();
};

void TestTimerService::badArgumentsGetTheirCodes_data()
{
    QTest::addColumn<uint>("delay");
    QTest::addColumn<uint>("resolution");
    QTest::addColumn<bool>("callback");
    QTest::addColumn<uint>("type");
    QTest::addColumn<qint64>("leadUs"); // -1: timeSetEvent itself
    QTest::newRow("delay 0") << 0u << 1u << true << 1u << qint64(-1);
    QTest::newRow("delay above the maximum") << 1000001u << 1u << true << 1u << qint64(-1);
    QTest::newRow("resolution 0") << 10u << 0u << true << 1u << qint64(-1);
    QTest::newRow("resolution above the maximum") << 10u << 1000001u << true << 1u << qint64(-1);
    QTest::newRow("no callback") << 10u << 10u << false << 1u << qint64(-1);
    QTest::newRow("one-shot type") << 10u << 10u << true << 0u << qint64(-1);
    QTest::newRow("periodic with another flag") << 10u << 10u << true << 0x101u << qint64(-1);
    // An early callback must still come after the tick before it.
    QTest::newRow("negative lead") << 10u << 10u << true << 1u << qint64(-1000);
    QTest::newRow("lead of a whole period") << 10u << 10u << true << 1u << qint64(10000);
    QTest::newRow("lead beyond the period") << 1u << 1u << true << 1u << qint64(1001);
    QTest::newRow("lead, bad delay") << 0u << 1u << true << 1u << qint64(100);
    QTest::newRow("lead, no callback") << 10u << 10u << false << 1u << qint64(100);
}

void TestTimerService::badArgumentsGetTheirCodes()
{
    QFETCH(uint, delay);
    QFETCH(uint, resolution);
    QFETCH(bool, callback);
    QFETCH(uint, type);
    QFETCH(qint64, leadUs);
    const int active = timerServiceStats().activeEvents;
    const LPTIMECALLBACK proc = callback ? ignoreTick : nullptr;
    if (leadUs == -1) {
        QCOMPARE(timeSetEvent(delay, resolution, proc, 0, type), 0u);
    } else {
        const std::chrono::microseconds lead(leadUs);
        QCOMPARE(timeSetEventLead(delay, resolution, proc, 0, type, lead), 0u);
        QCOMPARE(systemTimerService().timeSetEventLead(delay, resolution, proc, 0, type, lead), 0u);
    }
    QCOMPARE(timerServiceStats().activeEvents, active);
}

// Every callback names its tick's due time: one period apart exactly, never shifted by a late
// wake. With a lead the callback may come early, but never more than the lead early.
// The early wake changes when the thread wakes, never when a callback may come: each row runs
// with it on (the default) and off.
void TestTimerService::callbacksCarryTheirDueTime_data()
{
    QTest::addColumn<uint>("period");
    QTest::addColumn<int>("leadUs");
    QTest::addColumn<bool>("earlyWake");
    for (const bool early : {true, false}) {
        const char *wake = early ? "" : ", early wake off";
        QTest::addRow("on time, 1 ms%s", wake) << 1u << 0 << early;
        QTest::addRow("on time, 3 ms%s", wake) << 3u << 0 << early;
        QTest::addRow("400 us early, 1 ms%s", wake) << 1u << 400 << early;
        QTest::addRow("2 ms early, 3 ms%s", wake) << 3u << 2000 << early;
    }
}

void TestTimerService::callbacksCarryTheirDueTime()
{
    QFETCH(uint, period);
    QFETCH(int, leadUs);
    QFETCH(bool, earlyWake);
    const bool wasEarly = timeSetServiceEarlyWake(earlyWake);
    const auto restore = qScopeGuard([&] { timeSetServiceEarlyWake(wasEarly); });
    struct Call {
        std::int64_t now, due, lead; // ns
    };
    struct Log {
        std::mutex mutex;
        std::vector<Call> calls;
        static void tick(UINT, UINT, DWORD_PTR user, DWORD_PTR dw1, DWORD_PTR dw2)
        {
            const auto now = Clock::now().time_since_epoch();
            auto *self = reinterpret_cast<Log *>(user);
            std::lock_guard lock(self->mutex);
            self->calls.push_back({std::chrono::nanoseconds(now).count(), dueNsOf(dw1),
                                   static_cast<std::int64_t>(dw2)});
        }
    } log;
    const auto before = std::chrono::nanoseconds(Clock::now().time_since_epoch()).count();
    const UINT id = timeSetEventLead(period, period, Log::tick, reinterpret_cast<DWORD_PTR>(&log),
                                     TIME_PERIODIC, std::chrono::microseconds(leadUs));
    QVERIFY(id != 0);
    QVERIFY(platform::testing::waitFor([&] {
        std::lock_guard lock(log.mutex);
        return log.calls.size() >= 50;
    }));
    QCOMPARE(timeKillEvent(id), TIMERR_NOERROR);
    const std::int64_t periodNs = std::int64_t(period) * 1'000'000;
    const std::int64_t leadNs = std::int64_t(leadUs) * 1000;
    QVERIFY(log.calls.front().due >= before + periodNs);
    for (std::size_t k = 0; k < log.calls.size(); ++k) {
        const auto [now, due, named] = log.calls[k];
        QCOMPARE(named, leadNs); // the lead it was made with, as nothing adjusted it
        // Ticks are passed over only after a stall, which a loaded machine can cause: the
        // callback then comes more than kStallBound after the first tick it passed over.
        const std::int64_t next = k > 0 ? log.calls[k - 1].due + periodNs : due;
        const bool stalled = now - (next - leadNs) > std::chrono::nanoseconds(kStallBound).count();
        if (!stalled || (due - next) % periodNs != 0 || due < next)
            QCOMPARE(due, next);
        if (now < due - leadNs)
            QFAIL(qPrintable(QStringLiteral("tick %1 came %2 ns before its due time, lead %3 ns")
                                 .arg(k)
                                 .arg(due - now)
                                 .arg(leadNs)));
    }
    // How far ahead the thread wakes stays within its cap, and is nothing while off.
    const std::int64_t ahead = timerServiceStats().wakeAheadNs;
    QVERIFY2(earlyWake ? ahead >= 0 && ahead <= 200'000 : ahead == 0,
             qPrintable(QString::number(ahead)));
}

// timeAdjustLead: each row makes a 1 ms event with a 400 us lead and adjusts it after a few
// ticks. Ticks keep naming the old lead until the adjusted one takes over, then name only it;
// it is clamped into [0, the event's own lead]; no callback comes before its due time less the
// lead it names. The service schedules a tick when it fires the one before, so a tick whose
// predecessor fired after the adjustment had returned names the new lead. That, rather than how
// many callbacks were logged by the return, says which ticks must: a starved service thread
// may have fired a tick before the adjustment and logged it only after.
void TestTimerService::adjustedLeadTakesOverFromTheNextTick_data()
{
    QTest::addColumn<qint64>("adjustUs");
    QTest::addColumn<qint64>("expectedUs");
    QTest::newRow("shorter") << qint64(100) << qint64(100);
    QTest::newRow("to none") << qint64(0) << qint64(0);
    QTest::newRow("longer than made with: clamped") << qint64(2000) << qint64(400);
    QTest::newRow("negative: none") << qint64(-50) << qint64(0);
}

void TestTimerService::adjustedLeadTakesOverFromTheNextTick()
{
    QFETCH(qint64, adjustUs);
    QFETCH(qint64, expectedUs);
    struct Log {
        std::mutex mutex;
        std::vector<std::array<std::int64_t, 3>> calls; // now, due, named lead; ns
        static void tick(UINT, UINT, DWORD_PTR user, DWORD_PTR dw1, DWORD_PTR dw2)
        {
            const auto now = std::chrono::nanoseconds(Clock::now().time_since_epoch()).count();
            auto *self = reinterpret_cast<Log *>(user);
            std::lock_guard lock(self->mutex);
            self->calls.push_back(
                {now, dueNsOf(dw1), static_cast<std::int64_t>(dw2)});
        }
        std::size_t size()
        {
            std::lock_guard lock(mutex);
            return calls.size();
        }
    } log;
    const std::int64_t madeNs = 400'000;
    const UINT id = timeSetEventLead(1, 1, Log::tick, reinterpret_cast<DWORD_PTR>(&log),
                                     TIME_PERIODIC, std::chrono::microseconds(400));
    QVERIFY(id != 0);
    QVERIFY(platform::testing::waitFor([&] { return log.size() >= 5; }));
    const std::size_t before = log.size(); // ticks that fired before the adjustment
    QCOMPARE(timeAdjustLead(id, std::chrono::microseconds(adjustUs)), TIMERR_NOERROR);
    const std::int64_t adjusted = nsOf(Clock::now());
    const std::size_t after = log.size();
    QVERIFY(platform::testing::waitFor([&] { return log.size() >= after + 20; }));
    QCOMPARE(timeKillEvent(id), TIMERR_NOERROR);
    QCOMPARE(timeAdjustLead(id, std::chrono::microseconds(100)), MMSYSERR_INVALPARAM);

    const std::int64_t expectedNs = expectedUs * 1000;
    bool takenOver = false;
    for (std::size_t k = 0; k < log.calls.size(); ++k) {
        const auto [now, due, named] = log.calls[k];
        // The lead made with until the adjustment; the tick then scheduled keeps it; every
        // later one names the new lead.
        if (k >= before && named == expectedNs)
            takenOver = true;
        const bool scheduledAfter =
            k > 0 && log.calls[k - 1][1] - log.calls[k - 1][2] > adjusted; // its fire time
        QVERIFY2(!scheduledAfter || takenOver, qPrintable(QStringLiteral("tick %1").arg(k)));
        QCOMPARE(named, takenOver ? expectedNs : madeNs);
        QVERIFY2(now >= due - named, qPrintable(QStringLiteral("tick %1 came %2 ns before its "
                                                               "fire time")
                                                    .arg(k)
                                                    .arg(due - named - now)));
    }
    QVERIFY(takenOver);
}

void TestTimerService::devCapsReportsTheRange()
{
    TIMECAPS caps{0, 0};
    QCOMPARE(timeGetDevCaps(&caps, sizeof caps), TIMERR_NOERROR);
    QCOMPARE(caps.wPeriodMin, 1u);
    QCOMPARE(caps.wPeriodMax, 1000000u);
    QCOMPARE(timeGetDevCaps(nullptr, sizeof caps), TIMERR_NOCANDO);
    QCOMPARE(timeGetDevCaps(&caps, 4), TIMERR_NOCANDO);
}

void TestTimerService::periodCountsPerValue()
{
    const int raised = timerServiceStats().raisedPeriods;
    QCOMPARE(timeBeginPeriod(0), TIMERR_NOCANDO);
    QCOMPARE(timeBeginPeriod(1000001), TIMERR_NOCANDO);
    QCOMPARE(timeEndPeriod(0), TIMERR_NOCANDO);
    QCOMPARE(timeEndPeriod(777), TIMERR_NOCANDO); // never begun

    QCOMPARE(timeBeginPeriod(7), TIMERR_NOERROR);
    QCOMPARE(timeBeginPeriod(7), TIMERR_NOERROR);
    QCOMPARE(timeBeginPeriod(1000000), TIMERR_NOERROR);
    QCOMPARE(timerServiceStats().raisedPeriods, raised + 3);
    QCOMPARE(timeEndPeriod(8), TIMERR_NOCANDO); // counts are kept per value
    QCOMPARE(timeEndPeriod(7), TIMERR_NOERROR);
    QCOMPARE(timeEndPeriod(7), TIMERR_NOERROR);
    QCOMPARE(timeEndPeriod(7), TIMERR_NOCANDO);
    QCOMPARE(timeEndPeriod(1000000), TIMERR_NOERROR);
    QCOMPARE(timerServiceStats().raisedPeriods, raised);
}

// What the thread's slack reads: on Linux the kernel's default timer slack (above 1 ns), 1 ns
// while raised; on Windows the system's timer resolution for the fallback (15.625 ms, 1 ms
// while raised), and nothing to set, 0 throughout, for the high-resolution waitable timer.
void TestTimerService::raisedResolutionSetsFinestSlack()
{
    const UINT id = timeSetEvent(1000000, 1000000, ignoreTick, 0, TIME_PERIODIC); // the thread runs
    QVERIFY(id != 0);
    const auto guard = qScopeGuard([&] { timeKillEvent(id); });
#if defined(_WIN32)
    if (std::string_view(timerServiceStats().sleepMethod) == "high-resolution waitable timer") {
        QCOMPARE(timerServiceStats().currentSlackNs, 0ul);
        QCOMPARE(timeBeginPeriod(1), TIMERR_NOERROR);
        QCOMPARE(timerServiceStats().currentSlackNs, 0ul);
        QCOMPARE(timeEndPeriod(1), TIMERR_NOERROR);
        QCOMPARE(timerServiceStats().currentSlackNs, 0ul);
        return;
    }
    const unsigned long finest = 1'000'000;
#else
    const unsigned long finest = 1;
#endif
    QVERIFY(platform::testing::waitFor([] { return timerServiceStats().currentSlackNs != 0; }));
    const unsigned long normal = timerServiceStats().currentSlackNs;
    QVERIFY(normal > finest);

    QCOMPARE(timeBeginPeriod(1), TIMERR_NOERROR);
    QCOMPARE(platform::testing::waitForValue([] { return timerServiceStats().currentSlackNs; }, finest),
             finest);
    QCOMPARE(timeEndPeriod(1), TIMERR_NOERROR);
    QCOMPARE(platform::testing::waitForValue([] { return timerServiceStats().currentSlackNs; }, normal),
             normal);
    QCOMPARE(timeKillEvent(id), TIMERR_NOERROR);
}

void TestTimerService::staleIdentifierReturns11()
{
    std::atomic<int> ticks{0};
    const UINT stale = timeSetEvent(1000000, 1000000, ignoreTick, 0, TIME_PERIODIC);
    QVERIFY(stale != 0);
    QCOMPARE(timeKillEvent(stale), TIMERR_NOERROR);
    QCOMPARE(timeKillEvent(stale), MMSYSERR_INVALPARAM);
    QCOMPARE(timeKillEvent(0), MMSYSERR_INVALPARAM);

    const UINT fresh =
        timeSetEvent(2, 2, countTick, reinterpret_cast<DWORD_PTR>(&ticks), TIME_PERIODIC);
    QVERIFY(fresh != 0);
    QVERIFY(fresh != stale);
    QCOMPARE(timeKillEvent(stale), MMSYSERR_INVALPARAM); // never reaches the newer event
    QVERIFY(platform::testing::waitFor([&] { return ticks.load() >= 3; }));
    QCOMPARE(timeKillEvent(fresh), TIMERR_NOERROR);
}

// The schedule is absolute: every tick due by a moment fires, once and in order, and none due
// after the kill, however late a loaded machine lets the service thread run. What the service
// recorded (the due times it named, checked tick by tick) bounds the count, with the test's own
// clock on either side; the service's own count agrees.
void TestTimerService::fiveMillisecondEventTicksForOneSecond()
{
    platform::testing::CheckingTimerService service;
    std::atomic<int> ticks{0};
    const std::uint64_t callbacksBefore = timerServiceStats().callbacks;
    const UINT id =
        service.timeSetEvent(5, 5, countTick, reinterpret_cast<DWORD_PTR>(&ticks), TIME_PERIODIC);
    QVERIFY(id != 0);
    QTest::qSleep(1000);
    const auto until = std::chrono::steady_clock::now();
    const platform::testing::CheckingTimerService::Event &event = *service.event(id);
    const bool caughtUp = platform::testing::waitFor([&] { return event.caughtUpTo(until); });
    QCOMPARE(service.timeKillEvent(id), TIMERR_NOERROR); // before the service goes, either way
    QVERIFY2(caughtUp, "the service stopped firing the ticks it owed");
    QCOMPARE(timerServiceStats().callbacks - callbacksBefore, std::uint64_t(ticks.load()));
    const auto periods = [](std::chrono::steady_clock::duration d) {
        return static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(d).count() / 5);
    };
    const int counted = ticks.load();
    const int skipped = event.skipped.load();
    qInfo("%d ticks counted, %d passed over in stalls; %lld due by the wait, %lld by the kill",
          counted, skipped, periods(until - event.made),
          periods(event.killReturnedAt - event.created));
    const QStringList faults = event.scheduleFaults();
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));
    QCOMPARE(event.fired.load(), counted);
    QVERIFY(counted + skipped >= periods(until - event.made));
    QVERIFY(counted + skipped <= periods(event.killReturnedAt - event.created));
    QTest::qSleep(20);
    QCOMPARE(ticks.load(), counted);
}

// Both kinds of event: a nanosecond one at the floor has its ticks back up behind a callback
// longer than its period, so a kill meets it in the middle of a catch-up.
void TestTimerService::noCallbackAfterKillReturns_data()
{
    QTest::addColumn<bool>("ns");
    QTest::addColumn<qint64>("periodNs");
    QTest::newRow("timeSetEvent, 1 ms") << false << qint64(1'000'000);
    QTest::newRow("timeSetEventNs, at the floor") << true << qint64(kPeriodFloor.count());
    QTest::newRow("timeSetEventNs, 1.5 ms") << true << qint64(1'500'000);
}

void TestTimerService::noCallbackAfterKillReturns()
{
    QFETCH(bool, ns);
    QFETCH(qint64, periodNs);
    for (int round = 0; round < 40; ++round) {
        BusyTicks busy;
        const UINT id =
            makeEvent(ns, periodNs, BusyTicks::tick, reinterpret_cast<DWORD_PTR>(&busy));
        QVERIFY(id != 0);
        // Spins rather than sleeps, so the kill often comes while a callback runs.
        const QDeadlineTimer bound(kWaitMs);
        while (busy.calls.load() < 1 + round % 3 && !bound.hasExpired())
            std::this_thread::yield();
        QVERIFY(busy.calls.load() >= 1 + round % 3);
        MMRESULT result = 12345;
        bool insideAtReturn = true;
        std::thread killer([&] {
            result = timeKillEvent(id);
            insideAtReturn = busy.inside.load();
            busy.killed = true;
        });
        killer.join();
        QCOMPARE(result, TIMERR_NOERROR);
        QVERIFY(!insideAtReturn);
        const int calls = busy.calls.load();
        QTest::qSleep(3);
        QCOMPARE(busy.calls.load(), calls);
        QCOMPARE(busy.afterKill.load(), 0);
    }
}

void TestTimerService::killFromInsideTheCallback_data()
{
    QTest::addColumn<bool>("ns");
    QTest::addColumn<qint64>("periodNs");
    QTest::newRow("timeSetEvent, 1 ms") << false << qint64(1'000'000);
    QTest::newRow("timeSetEventNs, at the floor") << true << qint64(kPeriodFloor.count());
}

void TestTimerService::killFromInsideTheCallback()
{
    QFETCH(bool, ns);
    QFETCH(qint64, periodNs);
    SelfKill self;
    const UINT id = makeEvent(ns, periodNs, SelfKill::tick, reinterpret_cast<DWORD_PTR>(&self));
    QVERIFY(id != 0);
    QCOMPARE(platform::testing::waitForValue([&] { return self.result.load(); }, TIMERR_NOERROR),
             TIMERR_NOERROR);
    QTest::qSleep(10);
    QCOMPARE(self.calls.load(), 1);
    QCOMPARE(timeKillEvent(id), MMSYSERR_INVALPARAM);
}

// Events made one after the other with one period: their callbacks come in the order of their
// due times, and ticks of equal due time in creation order. Each event's schedule starts when
// it is made, so making them takes time; ordered by the due times the service named, the check
// holds however a loaded machine spaces the calls.
void TestTimerService::equalPeriodsFireInCreationOrder()
{
    Order order;
    g_order = &order;
    constexpr int kEvents = 5;
    constexpr std::size_t kRounds = 5;
    std::vector<UINT> ids;
    for (int i = 0; i < kEvents; ++i)
        ids.push_back(timeSetEvent(100, 100, Order::tick, DWORD_PTR(i), TIME_PERIODIC));
    QVERIFY(platform::testing::waitFor([&] {
        std::lock_guard lock(order.mutex);
        return order.fired.size() >= kRounds * kEvents;
    }));
    for (UINT id : ids)
        QCOMPARE(timeKillEvent(id), TIMERR_NOERROR);
    g_order = nullptr;

    std::vector<int> rounds(kEvents, 0);
    for (std::size_t k = 0; k < order.fired.size(); ++k) {
        const auto [event, due] = order.fired[k];
        ++rounds[event];
        if (k == 0)
            continue;
        const auto [before, beforeDue] = order.fired[k - 1];
        QVERIFY2(beforeDue < due || (beforeDue == due && before < event),
                 qPrintable(QStringLiteral("callback %1 (event %2) came after one due later")
                                .arg(k)
                                .arg(event)));
    }
    for (const int r : rounds)
        QVERIFY(r > 0); // every event took part
}

#if !defined(_WIN32)
// Real-time priority reaches the service thread itself, exactly when the system allows it to
// any thread of this process, and goes away again.
void TestTimerService::servicePriorityIsTheThreads()
{
    struct Policy {
        std::atomic<int> policy{-1};
        std::atomic<int> priority{-1};
        static void tick(UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR)
        {
            auto *self = reinterpret_cast<Policy *>(user);
            int policy = 0;
            sched_param param{};
            pthread_getschedparam(pthread_self(), &policy, &param);
            self->priority = param.sched_priority;
            self->policy = policy;
        }
    };
    const auto serviceThread = [] {
        Policy seen;
        const UINT id =
            timeSetEvent(1, 1, Policy::tick, reinterpret_cast<DWORD_PTR>(&seen), TIME_PERIODIC);
        const bool ticked = id != 0 && platform::testing::waitFor([&] { return seen.policy >= 0; });
        timeKillEvent(id);
        return ticked ? std::pair(seen.policy.load(), seen.priority.load()) : std::pair(-1, -1);
    };
    QCOMPARE(timeSetServicePriority(-1), false);
    QCOMPARE(timeSetServicePriority(sched_get_priority_max(SCHED_FIFO) + 1), false);
    QCOMPARE(serviceThread(), std::pair(SCHED_OTHER, 0));

    bool allowed = false;
    std::thread([&] {
        sched_param param{};
        param.sched_priority = 5;
        allowed = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
    }).join();
    const bool granted = timeSetServicePriority(5);
    QCOMPARE(granted, allowed);
    QCOMPARE(serviceThread(), granted ? std::pair(SCHED_FIFO, 5) : std::pair(SCHED_OTHER, 0));

    QVERIFY(timeSetServicePriority(0));
    QCOMPARE(serviceThread(), std::pair(SCHED_OTHER, 0));
}
#else
// On Windows every level from 1 to 99 is one request, which an ordinary process is granted: the
// multimedia class scheduler's "Pro Audio" task, else the time-critical priority (the scheduler
// raises a task's thread itself, so its priority may read normal). 0 makes it normal again.
void TestTimerService::servicePriorityIsTheThreads()
{
    struct Priority {
        std::atomic<int> priority{THREAD_PRIORITY_ERROR_RETURN};
        static void tick(UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR)
        {
            reinterpret_cast<Priority *>(user)->priority = GetThreadPriority(GetCurrentThread());
        }
    };
    const auto serviceThread = [] {
        Priority seen;
        const UINT id =
            timeSetEvent(1, 1, Priority::tick, reinterpret_cast<DWORD_PTR>(&seen), TIME_PERIODIC);
        const auto reported = [&] {
            return seen.priority != THREAD_PRIORITY_ERROR_RETURN;
        };
        const bool ticked = id != 0 && platform::testing::waitFor(reported);
        timeKillEvent(id);
        return ticked ? seen.priority.load() : THREAD_PRIORITY_ERROR_RETURN;
    };
    QCOMPARE(timeSetServicePriority(-1), false);
    QCOMPARE(timeSetServicePriority(100), false);
    QCOMPARE(serviceThread(), THREAD_PRIORITY_NORMAL);

    QVERIFY(timeSetServicePriority(5));
    const int raised = serviceThread();
    QVERIFY2(raised == THREAD_PRIORITY_TIME_CRITICAL || raised == THREAD_PRIORITY_NORMAL,
             qPrintable(QString::number(raised)));

    QVERIFY(timeSetServicePriority(0));
    QCOMPARE(serviceThread(), THREAD_PRIORITY_NORMAL);
}
#endif

// timeSetEventNs and a request of the caller's own share their checks; only a request can name
// a catch-up rule, so a rule the service does not know is checked on requests alone.
void TestTimerService::nsBadArgumentsReturn0_data()
{
    QTest::addColumn<qint64>("periodNs");
    QTest::addColumn<qint64>("leadNs");
    QTest::addColumn<bool>("callback");
    QTest::addColumn<int>("rule");
    const qint64 floor = kPeriodFloor.count();
    const qint64 max = kPeriodCeiling.count();
    const int known = int(CatchUp::BurstUnlessStalled);
    QTest::newRow("period 0") << qint64(0) << qint64(0) << true << known;
    QTest::newRow("negative period") << qint64(-1'000'000) << qint64(0) << true << known;
    QTest::newRow("1 ns under the floor") << floor - 1 << qint64(0) << true << known;
    QTest::newRow("1 ns over the maximum") << max + 1 << qint64(0) << true << known;
    QTest::newRow("no callback") << qint64(16'666'667) << qint64(0) << false << known;
    QTest::newRow("negative lead") << qint64(16'666'667) << qint64(-1) << true << known;
    QTest::newRow("lead of a whole period")
        << qint64(16'666'667) << qint64(16'666'667) << true << known;
    QTest::newRow("lead beyond the period") << floor << floor + 1 << true << known;
    QTest::newRow("bad period, good lead") << floor - 1 << qint64(100) << true << known;
    QTest::newRow("a catch-up rule the service does not know")
        << qint64(16'666'667) << qint64(0) << true << known + 1;
}

void TestTimerService::nsBadArgumentsReturn0()
{
    QFETCH(qint64, periodNs);
    QFETCH(qint64, leadNs);
    QFETCH(bool, callback);
    QFETCH(int, rule);
    const int active = timerServiceStats().activeEvents;
    const LPTIMECALLBACK proc = callback ? ignoreTick : nullptr;
    const std::chrono::nanoseconds period(periodNs), lead(leadNs);
    const auto firstDue = Clock::now() + std::chrono::milliseconds(1);
    if (rule == int(CatchUp::BurstUnlessStalled)) {
        QCOMPARE(timeSetEventNs(period, firstDue, proc, 0, lead), 0u);
        QCOMPARE(systemTimerService().timeSetEventNs(period, firstDue, proc, 0, lead), 0u);
    }
    EventRequest request;
    request.period = period;
    request.firstDue = firstDue;
    request.lead = lead;
    request.callback = proc;
    request.catchUp = static_cast<CatchUp>(rule);
    QCOMPARE(timeCreateEvent(request), 0u);
    QCOMPARE(systemTimerService().timeCreateEvent(request), 0u);
    request.firstDue.reset(); // one period from now: the same checks
    QCOMPARE(timeCreateEvent(request), 0u);
    QCOMPARE(timerServiceStats().activeEvents, active);
}

// Due times are reckoned in ns from firstDue: a period of no whole ms neither drifts nor is
// rounded, at any lead, and a firstDue in the past fires the ticks owed from it, each naming
// its own due time. No callback comes more than its lead before its due time.
void TestTimerService::nsCallbacksCarryExactDueTimes_data()
{
    QTest::addColumn<qint64>("periodNs");
    QTest::addColumn<qint64>("leadNs");
    QTest::addColumn<qint64>("firstInNs"); // firstDue from now; negative: in the past
    QTest::addColumn<int>("ticks");
    QTest::newRow("60 Hz") << qint64(16'666'667) << qint64(0) << qint64(5'000'000) << 30;
    QTest::newRow("60 Hz, 250 us early")
        << qint64(16'666'667) << qint64(250'000) << qint64(5'000'000) << 30;
    QTest::newRow("512 samples at 44.1 kHz")
        << qint64(11'609'977) << qint64(0) << qint64(20'000'000) << 30;
    QTest::newRow("at the floor") << qint64(kPeriodFloor.count()) << qint64(0) << qint64(1'000'000)
                                  << 400;
    QTest::newRow("at the floor, half early")
        << qint64(kPeriodFloor.count()) << qint64(kPeriodFloor.count() / 2) << qint64(1'000'000)
        << 400;
    QTest::newRow("first due 20 ticks ago")
        << qint64(1'234'567) << qint64(0) << qint64(-20 * 1'234'567) << 40;
    // Periods of a day and of the longest, without waiting for them: the first tick was due
    // almost a period ago, so the second is due in 20 ms.
    const qint64 day = 86'400'000'000'000;
    QTest::newRow("a day, the first due a day less 20 ms ago")
        << day << qint64(0) << -(day - 20'000'000) << 2;
    QTest::newRow("INT_MAX ms, the first due that less 20 ms ago")
        << qint64(kPeriodCeiling.count()) << qint64(0)
        << qint64(-(kPeriodCeiling.count() - 20'000'000)) << 2;
}

void TestTimerService::nsCallbacksCarryExactDueTimes()
{
    QFETCH(qint64, periodNs);
    QFETCH(qint64, leadNs);
    QFETCH(qint64, firstInNs);
    QFETCH(int, ticks);
    DueLog log;
    const auto firstDue = Clock::now() + std::chrono::nanoseconds(firstInNs);
    const std::uint64_t callbacksBefore = timerServiceStats().callbacks;
    const UINT id =
        timeSetEventNs(std::chrono::nanoseconds(periodNs), firstDue, DueLog::tick,
                       reinterpret_cast<DWORD_PTR>(&log), std::chrono::nanoseconds(leadNs));
    QVERIFY(id != 0);
    QVERIFY(log.waitFor(std::size_t(ticks)));
    QCOMPARE(timeKillEvent(id), TIMERR_NOERROR);
    const auto calls = log.taken();
    // Every callback the service made went to this event's log, none twice.
    QCOMPARE(timerServiceStats().callbacks - callbacksBefore, std::uint64_t(calls.size()));
    for (std::size_t k = 0; k < calls.size(); ++k) {
        const auto [now, due] = calls[k];
        const std::int64_t expected = nsOf(firstDue) + std::int64_t(k) * periodNs;
        if (due != expected)
            QFAIL(qPrintable(
                QStringLiteral("tick %1 named %2 ns, due at %3 ns").arg(k).arg(due).arg(expected)));
        if (now < due - leadNs)
            QFAIL(qPrintable(QStringLiteral("tick %1 came %2 ns before its due time, lead %3 ns")
                                 .arg(k)
                                 .arg(due - now)
                                 .arg(leadNs)));
    }
}

void TestTimerService::nsFirstDueLongPastSkipsToTheLatestTick_data()
{
    QTest::addColumn<qint64>("agoNs"); // how long before now firstDue was; -1: the clock's first
    QTest::newRow("5 s ago") << qint64(5'000'000'000);
    QTest::newRow("the clock's first instant") << qint64(-1);
}

void TestTimerService::nsFirstDueLongPastSkipsToTheLatestTick()
{
    QFETCH(qint64, agoNs);
    const std::int64_t periodNs = 7'777'777;
    DueLog log;
    const auto before = Clock::now();
    const auto firstDue =
        agoNs < 0 ? Clock::time_point::min() : before - std::chrono::nanoseconds(agoNs);
    const UINT id = timeSetEventNs(std::chrono::nanoseconds(periodNs), firstDue, DueLog::tick,
                                   reinterpret_cast<DWORD_PTR>(&log), std::chrono::nanoseconds(0));
    QVERIFY(id != 0);
    QVERIFY(log.waitFor(3));
    QCOMPARE(timeKillEvent(id), TIMERR_NOERROR);
    const auto calls = log.taken();
    // The first names the latest tick due when the event was made, not one thousands back.
    QVERIFY2(calls[0].second > nsOf(before) - periodNs,
             qPrintable(QStringLiteral("first tick due %1 ns before the event was made")
                            .arg(nsOf(before) - calls[0].second)));
    QVERIFY(calls[0].second <= calls[0].first);
    for (std::size_t k = 0; k < calls.size(); ++k) {
        // On firstDue's schedule: reckoned unsigned, as the distance may pass the signed range.
        const std::uint64_t since = std::uint64_t(calls[k].second) - std::uint64_t(nsOf(firstDue));
        QCOMPARE(since % std::uint64_t(periodNs), std::uint64_t(0));
        if (k > 0)
            QCOMPARE(calls[k].second - calls[k - 1].second, periodNs);
    }
}

// The count of ticks follows the elapsed time over a period of no whole ms: every tick due
// by the moment the service has caught up to fires once, and none due after the kill. The
// bounds come from the due times the service named, not from how long the test slept, so a
// starved service thread fails nothing.
void TestTimerService::nsTicksAddUpToElapsedOverPeriod()
{
    const std::int64_t periodNs = 1'333'333;
    DueLog log;
    const std::uint64_t callbacksBefore = timerServiceStats().callbacks;
    const auto firstDue = Clock::now() + std::chrono::nanoseconds(periodNs);
    const UINT id = timeSetEventNs(std::chrono::nanoseconds(periodNs), firstDue, DueLog::tick,
                                   reinterpret_cast<DWORD_PTR>(&log), std::chrono::nanoseconds(0));
    QVERIFY(id != 0);
    const std::size_t owedBySecond = 1'000'000'000 / periodNs;
    QVERIFY(log.waitFor(owedBySecond));
    QCOMPARE(timeKillEvent(id), TIMERR_NOERROR);
    const std::int64_t killed = nsOf(Clock::now());
    const auto calls = log.taken();
    QCOMPARE(timerServiceStats().callbacks - callbacksBefore, std::uint64_t(calls.size()));
    // Each tick names the one before plus a period, from firstDue on: none lost, doubled or
    // drifted. Only a stall longer than the bound may pass ticks over, whole periods of them.
    QCOMPARE(calls[0].second, nsOf(firstDue));
    for (std::size_t k = 1; k < calls.size(); ++k) {
        const std::int64_t step = calls[k].second - calls[k - 1].second;
        if (step == periodNs)
            continue;
        const std::int64_t stalled = calls[k].first - (calls[k - 1].second + periodNs);
        QVERIFY2(
            step > 0 && step % periodNs == 0 &&
                stalled > std::chrono::nanoseconds(kStallBound).count(),
            qPrintable(QStringLiteral("tick %1 is %2 ns after the one before").arg(k).arg(step)));
    }
    // None due after the kill returned.
    QVERIFY(calls.back().second <= killed);
    QTest::qSleep(20);
    QCOMPARE(log.taken().size(), calls.size());
}

// One space of identifiers for both kinds: a killed identifier of either kind reaches no
// event of the other, and events of both kinds due at one instant fire in creation order.
void TestTimerService::nsEventsShareTheIdentifiers()
{
    Order order;
    g_order = &order;
    const auto firstDue = Clock::now() + std::chrono::milliseconds(50);
    const std::chrono::nanoseconds period(3'333'333);
    std::vector<UINT> ids;
    for (DWORD_PTR i = 0; i < 4; ++i)
        ids.push_back(
            timeSetEventNs(period, firstDue, Order::tick, i, std::chrono::nanoseconds(0)));
    const UINT ms = timeSetEvent(1000000, 1000000, ignoreTick, 0, TIME_PERIODIC);
    ids.push_back(ms);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        QVERIFY(ids[i] != 0);
        for (std::size_t j = 0; j < i; ++j)
            QVERIFY(ids[i] != ids[j]);
    }
    // Five rounds while all four live: the kills below may cut a later round short.
    std::vector<std::pair<DWORD_PTR, DWORD_PTR>> fired;
    QVERIFY(platform::testing::waitFor([&] {
        std::lock_guard lock(order.mutex);
        if (order.fired.size() < 20)
            return false;
        fired.assign(order.fired.begin(), order.fired.begin() + 20);
        return true;
    }));
    QCOMPARE(timeKillEvent(ms), TIMERR_NOERROR);
    QCOMPARE(timeKillEvent(ms), MMSYSERR_INVALPARAM);
    for (std::size_t i = 0; i < 4; ++i) {
        QCOMPARE(timeKillEvent(ids[i]), TIMERR_NOERROR);
        QCOMPARE(timeKillEvent(ids[i]), MMSYSERR_INVALPARAM);
    }
    g_order = nullptr;
    for (std::size_t k = 0; k < fired.size(); ++k)
        QCOMPARE(fired[k].first, DWORD_PTR(k % 4));
}

// The catch-up rule of a request, CatchUp::BurstUnlessStalled, on the real clock: one callback
// of a 10 ms event runs long, holding the service thread. Shorter than kStallBound, every tick
// owed meanwhile fires after it, in order; longer, one callback stands for them all, naming the
// latest tick owed when the long one returned, on the event's phase, and the schedule goes on
// from there. Each callback names the request's lead, the one after a stall too.
void TestTimerService::lateTicksFollowTheCatchUpRule_data()
{
    QTest::addColumn<int>("holdMs");
    QTest::addColumn<bool>("stall");
    QTest::newRow("a callback of 300 ms: every tick owed fires") << 300 << false;
    QTest::newRow("a callback of 1.5 s: one for the latest tick owed") << 1500 << true;
}

void TestTimerService::lateTicksFollowTheCatchUpRule()
{
    QFETCH(int, holdMs);
    QFETCH(bool, stall);
    constexpr std::size_t kHeld = 3; // the callback that runs long
    struct Log {
        std::mutex mutex;
        std::vector<std::array<std::int64_t, 3>> calls; // now, due, named lead; ns
        std::chrono::milliseconds hold{0};
        std::int64_t heldUntil = 0; // when the long callback returned
        static void tick(UINT, UINT, DWORD_PTR user, DWORD_PTR dw1, DWORD_PTR dw2)
        {
            auto *self = reinterpret_cast<Log *>(user);
            const std::int64_t now = nsOf(Clock::now());
            std::unique_lock lock(self->mutex);
            self->calls.push_back(
                {now, dueNsOf(dw1), static_cast<std::int64_t>(dw2)});
            if (self->calls.size() != kHeld + 1)
                return;
            lock.unlock();
            std::this_thread::sleep_for(self->hold);
            lock.lock();
            self->heldUntil = nsOf(Clock::now());
        }
        std::size_t size()
        {
            std::lock_guard lock(mutex);
            return calls.size();
        }
    } log;
    log.hold = std::chrono::milliseconds(holdMs);
    const std::int64_t periodNs = 10'000'000, leadNs = 2'000'000;
    EventRequest request;
    request.period = std::chrono::nanoseconds(periodNs);
    request.firstDue = Clock::now() + request.period;
    request.lead = std::chrono::nanoseconds(leadNs);
    request.callback = Log::tick;
    request.user = reinterpret_cast<DWORD_PTR>(&log);
    request.catchUp = CatchUp::BurstUnlessStalled;
    const UINT id = timeCreateEvent(request);
    QVERIFY(id != 0);
    // The burst, or the one callback, and ten on time after it.
    const std::size_t owed = stall ? 1 : std::size_t(holdMs) * 1'000'000 / periodNs;
    QVERIFY(platform::testing::waitFor([&] { return log.size() >= kHeld + 1 + owed + 10; }));
    QCOMPARE(timeKillEvent(id), TIMERR_NOERROR);

    const auto &calls = log.calls;
    const std::int64_t stallNs = std::chrono::nanoseconds(kStallBound).count();
    QCOMPARE(calls.front()[1], nsOf(*request.firstDue));
    for (std::size_t k = 1; k < calls.size(); ++k) {
        const auto [now, due, named] = calls[k];
        QCOMPARE(named, leadNs);
        QVERIFY2(now >= due - named, qPrintable(QStringLiteral("tick %1 came early").arg(k)));
        const std::int64_t expected = calls[k - 1][1] + periodNs;
        // Late by more than the bound by this callback's own clock: the service may have seen
        // a stall (a loaded machine makes them too), so it may have passed ticks over.
        const bool mayHaveStalled = now - (expected - leadNs) > stallNs;
        if (k == kHeld + 1 && stall) {
            QVERIFY2(due > expected, "the stall's ticks all fired, one by one");
            QCOMPARE((due - calls.front()[1]) % periodNs, std::int64_t(0)); // the phase kept
            QVERIFY2(due > log.heldUntil - periodNs, "not the latest tick owed");
            QVERIFY(due <= now);
        } else if (!mayHaveStalled) {
            QVERIFY2(due == expected, qPrintable(QStringLiteral("tick %1 is %2 ns after the one "
                                                                "before")
                                                     .arg(k)
                                                     .arg(due - calls[k - 1][1])));
        } else {
            QVERIFY(due >= expected && (due - expected) % periodNs == 0);
        }
    }
}

// A lead longer than kStallBound: another event's callback holds the service thread past the
// bound after this event's fire time but not past its due time. Nothing is owed yet, so the
// tick fires as it is, once; it must not be taken for a stall and go back to the tick before.
void TestTimerService::leadBeyondTheStallBoundFiresNoTickTwice()
{
    struct Hold {
        static void tick(UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        }
    };
    DueLog log;
    const auto t0 = Clock::now();
    const std::chrono::milliseconds period(1500);
    EventRequest leading;
    leading.period = period;
    leading.firstDue = t0 + std::chrono::milliseconds(1450); // fires at 50 ms, then 1.55 s
    leading.lead = std::chrono::milliseconds(1400);
    leading.callback = DueLog::tick;
    leading.user = reinterpret_cast<DWORD_PTR>(&log);
    EventRequest holding; // holds the thread from 1.5 s to 2.7 s: the tick due at 2.95 s waits
    holding.period = std::chrono::hours(1);
    holding.firstDue = t0 + std::chrono::milliseconds(1500);
    holding.callback = Hold::tick;
    const UINT id = timeCreateEvent(leading);
    const UINT holder = timeCreateEvent(holding);
    QVERIFY(id != 0 && holder != 0);
    QVERIFY(log.waitFor(3));
    QCOMPARE(timeKillEvent(id), TIMERR_NOERROR);
    QCOMPARE(timeKillEvent(holder), TIMERR_NOERROR);
    const auto calls = log.taken();
    const std::int64_t periodNs = std::chrono::nanoseconds(period).count();
    QCOMPARE(calls[0].second, nsOf(*leading.firstDue));
    for (std::size_t k = 1; k < calls.size(); ++k) {
        const auto [now, due] = calls[k];
        const std::int64_t expected = calls[k - 1].second + periodNs;
        QVERIFY2(due > calls[k - 1].second,
                 qPrintable(QStringLiteral("tick %1 fired a tick again").arg(k)));
        // Before the tick after it came due, none could be owed to pass over.
        if (now < expected + periodNs)
            QCOMPARE(due, expected);
    }
}

QTEST_GUILESS_MAIN(TestTimerService)
#include "tst_timerservice.moc"
