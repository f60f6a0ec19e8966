// The virtual timer service through the seam, below the faces: which callbacks it makes over a
// sleep and for a first due time long past. The faces merge ticks by their due times, so only
// here does a tick fired twice, or a stall's ticks fired one by one, show.
#include <mmtimer/TimerService.h>
#include <mmtimer/VirtualTime.h>

#include <QTest>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

using namespace std::chrono_literals;
using mmtimer::testing::VirtualTime;
using namespace platform;
using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

namespace {

struct Call {
    UINT msg;
    std::int64_t dw1; // a tick's steady due time in ns, or a resume's sleep
};

void recordCall(UINT, UINT uMsg, DWORD_PTR user, DWORD_PTR dw1, DWORD_PTR)
{
    reinterpret_cast<std::vector<Call> *>(user)->push_back(
        {uMsg, uMsg == 0 ? dueNsOf(dw1) : static_cast<std::int64_t>(dw1)});
}

std::int64_t nsOf(Clock::time_point t)
{
    return nanoseconds(t.time_since_epoch()).count();
}

UINT start(ServiceClock clock, nanoseconds period, std::optional<Clock::time_point> firstDue,
           std::vector<Call> &calls)
{
    EventRequest request;
    request.period = period;
    request.firstDue = firstDue;
    request.callback = recordCall;
    request.user = reinterpret_cast<DWORD_PTR>(&calls);
    request.catchUp = CatchUp::BurstUnlessStalled;
    request.clock = clock;
    return currentTimerService().timeCreateEvent(request);
}

} // namespace

Q_DECLARE_METATYPE(ServiceClock)

class TestVirtualService : public QObject {
    Q_OBJECT

private slots:
    void sleepFiresWhatTheRuleOwes_data();
    void sleepFiresWhatTheRuleOwes();
    void firstDueLongPastFiresTheLatestTick_data();
    void firstDueLongPastFiresTheLatestTick();
};

// A 10 ms event runs 1 s, then the machine sleeps. Up to kStallBound late every tick owed over
// the sleep fires, once each; beyond it one, the latest, stands for them all. On the steady
// clock the sleep owes nothing. The resume comes first either way.
void TestVirtualService::sleepFiresWhatTheRuleOwes_data()
{
    QTest::addColumn<ServiceClock>("clock");
    QTest::addColumn<qint64>("sleptMs");
    QTest::addColumn<int>("ticks"); // after the resume, the last due 1 s after the start
    QTest::newRow("within the bound") << ServiceClock::BootTime << qint64(500) << 50;
    // The first tick owed, due at 1.01 s of boot time, is then exactly the bound late.
    QTest::newRow("the bound exactly") << ServiceClock::BootTime << qint64(1010) << 101;
    QTest::newRow("just beyond the bound") << ServiceClock::BootTime << qint64(1020) << 1;
    QTest::newRow("an hour") << ServiceClock::BootTime << qint64(3'600'000) << 1;
    QTest::newRow("an hour, steady clock") << ServiceClock::Steady << qint64(3'600'000) << 0;
}

void TestVirtualService::sleepFiresWhatTheRuleOwes()
{
    QFETCH(ServiceClock, clock);
    QFETCH(qint64, sleptMs);
    const nanoseconds slept = std::chrono::milliseconds(sleptMs);
    QFETCH(int, ticks);
    VirtualTime time;
    const Clock::time_point t0 = time.now();
    std::vector<Call> calls;
    const UINT id = start(clock, 10ms, std::nullopt, calls);
    QVERIFY(id != 0);
    time.advance(1s);
    QCOMPARE(calls.size(), std::size_t(100));
    calls.clear();
    time.sleep(slept);
    QCOMPARE(calls.size(), std::size_t(1 + ticks));
    QCOMPARE(calls[0].msg, TIME_RESUMED);
    QCOMPARE(calls[0].dw1, slept.count());
    for (int k = 1; k <= ticks; ++k) {
        const Call &call = calls[static_cast<std::size_t>(k)];
        QCOMPARE(call.msg, 0u);
        // On the schedule's phase, none doubled: the last is the tick due at 1 s of steady time.
        QCOMPARE(call.dw1, nsOf(t0 + 1s) - nanoseconds(10ms * (ticks - k)).count());
    }
    calls.clear();
    time.advance(10ms);
    QCOMPARE(calls.size(), std::size_t(1));
    QCOMPARE(calls[0].dw1, nsOf(t0 + 1s + 10ms));
    QCOMPARE(currentTimerService().timeKillEvent(id), TIMERR_NOERROR);
}

// A first due time long past is a stall: one tick, the latest due by now on firstDue's phase,
// then one a period. From the clock's first instant the distance to now passes the signed range.
void TestVirtualService::firstDueLongPastFiresTheLatestTick_data()
{
    QTest::addColumn<bool>("fromFirstInstant"); // else 5 s before now
    QTest::newRow("5 s ago") << false;
    QTest::newRow("the clock's first instant") << true;
}

void TestVirtualService::firstDueLongPastFiresTheLatestTick()
{
    QFETCH(bool, fromFirstInstant);
    const nanoseconds period{7'777'777};
    VirtualTime time;
    const Clock::time_point now = time.now();
    const Clock::time_point firstDue = fromFirstInstant ? Clock::time_point::min() : now - 5s;
    std::vector<Call> calls;
    const UINT id = start(ServiceClock::Steady, period, firstDue, calls);
    QVERIFY(id != 0);
    time.advance(0ns);
    QCOMPARE(calls.size(), std::size_t(1));
    const std::int64_t due = calls[0].dw1;
    QVERIFY2(due <= nsOf(now) && due > nsOf(now) - period.count(),
             qPrintable(QStringLiteral("due %1 ns before now").arg(nsOf(now) - due)));
    const std::uint64_t since = std::uint64_t(due) - std::uint64_t(nsOf(firstDue));
    QCOMPARE(since % std::uint64_t(period.count()), std::uint64_t(0));
    time.advance(period);
    QCOMPARE(calls.size(), std::size_t(2));
    QCOMPARE(calls[1].dw1, due + period.count());
    QCOMPARE(currentTimerService().timeKillEvent(id), TIMERR_NOERROR);
}

QTEST_GUILESS_MAIN(TestVirtualService)
#include "tst_virtualservice.moc"
