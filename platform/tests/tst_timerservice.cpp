// The real timer service: argument checks, identifiers, resolution counts, the kill guarantee
// and tick counts on the real clock. Real-clock checks assert counts and order, never times.
#include <platform/TimerService_p.h>
#include <platform/testing/CheckingTimerService.h>
#include <platform/testing/Wait.h>

#include <QDeadlineTimer>
#include <QTest>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <mutex>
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
    g_order->fired.emplace_back(user, dw1);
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
    void noCallbackAfterKillReturns();
    void killFromInsideTheCallback();
    void equalPeriodsFireInCreationOrder();
    void servicePriorityIsTheThreads();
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
void TestTimerService::callbacksCarryTheirDueTime_data()
{
    QTest::addColumn<uint>("period");
    QTest::addColumn<int>("leadUs");
    QTest::newRow("on time, 1 ms") << 1u << 0;
    QTest::newRow("on time, 3 ms") << 3u << 0;
    QTest::newRow("400 us early, 1 ms") << 1u << 400;
    QTest::newRow("2 ms early, 3 ms") << 3u << 2000;
}

void TestTimerService::callbacksCarryTheirDueTime()
{
    QFETCH(uint, period);
    QFETCH(int, leadUs);
    using Clock = std::chrono::steady_clock;
    struct Log {
        std::mutex mutex;
        std::vector<std::pair<std::int64_t, std::int64_t>> calls; // (now, due) in ns
        static void tick(UINT, UINT, DWORD_PTR user, DWORD_PTR dw1, DWORD_PTR)
        {
            const auto now = Clock::now().time_since_epoch();
            auto *self = reinterpret_cast<Log *>(user);
            std::lock_guard lock(self->mutex);
            self->calls.emplace_back(std::chrono::nanoseconds(now).count(),
                                     static_cast<std::int64_t>(dw1));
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
    QVERIFY(log.calls.front().second >= before + periodNs);
    for (std::size_t k = 0; k < log.calls.size(); ++k) {
        const auto [now, due] = log.calls[k];
        // Ticks are passed over only after a stall, which a loaded machine can cause: the
        // callback then comes more than kStallBound after the first tick it passed over.
        const std::int64_t next = k > 0 ? log.calls[k - 1].second + periodNs : due;
        const bool stalled = now - (next - leadNs) > std::chrono::nanoseconds(kStallBound).count();
        if (!stalled || (due - next) % periodNs != 0 || due < next)
            QCOMPARE(due, next);
        if (now < due - leadNs)
            QFAIL(qPrintable(QStringLiteral("tick %1 came %2 ns before its due time, lead %3 ns")
                                 .arg(k)
                                 .arg(due - now)
                                 .arg(leadNs)));
    }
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

void TestTimerService::raisedResolutionSetsFinestSlack()
{
    const UINT id = timeSetEvent(1000000, 1000000, ignoreTick, 0, TIME_PERIODIC); // the thread runs
    QVERIFY(id != 0);
    QTRY_VERIFY_WITH_TIMEOUT(timerServiceStats().currentSlackNs != 0, kWaitMs);
    const unsigned long normal = timerServiceStats().currentSlackNs;
    QVERIFY(normal > 1);

    QCOMPARE(timeBeginPeriod(1), TIMERR_NOERROR);
    QTRY_COMPARE_WITH_TIMEOUT(timerServiceStats().currentSlackNs, 1ul, kWaitMs);
    QCOMPARE(timeEndPeriod(1), TIMERR_NOERROR);
    QTRY_COMPARE_WITH_TIMEOUT(timerServiceStats().currentSlackNs, normal, kWaitMs);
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
    QTRY_VERIFY_WITH_TIMEOUT(ticks.load() >= 3, kWaitMs);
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

void TestTimerService::noCallbackAfterKillReturns()
{
    for (int round = 0; round < 40; ++round) {
        BusyTicks busy;
        const UINT id =
            timeSetEvent(1, 1, BusyTicks::tick, reinterpret_cast<DWORD_PTR>(&busy), TIME_PERIODIC);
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

void TestTimerService::killFromInsideTheCallback()
{
    SelfKill self;
    const UINT id =
        timeSetEvent(1, 1, SelfKill::tick, reinterpret_cast<DWORD_PTR>(&self), TIME_PERIODIC);
    QVERIFY(id != 0);
    QTRY_COMPARE_WITH_TIMEOUT(self.result.load(), TIMERR_NOERROR, kWaitMs);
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
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            std::lock_guard lock(order.mutex);
            return order.fired.size() >= kRounds * kEvents;
        }(),
        kWaitMs);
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
    for (int i = 0; i < kEvents; ++i)
        QVERIFY(rounds[i] > 0); // every event took part
}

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

QTEST_GUILESS_MAIN(TestTimerService)
#include "tst_timerservice.moc"
