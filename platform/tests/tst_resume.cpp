// The real timer service across a suspend, shown to it by the test hook that stands for
// CLOCK_BOOTTIME's lead on CLOCK_MONOTONIC: every event hears of the sleep, a boot-time one then
// gets the tick it is owed, a steady one none, and a difference below the threshold is no
// sleep. A process of its own, as the hook changes the service's view of the sleeps for good.
// Internal (test).
#include <platform/Scheduler_p.h>
#include <platform/testing/Wait.h>

#include <QTest>

#include <chrono>
#include <mutex>
#include <vector>

using namespace platform;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct Call {
    UINT id;
    UINT msg;
    std::int64_t dw1;
};

std::mutex g_mutex;
std::vector<Call> g_calls;

void note(UINT id, UINT msg, DWORD_PTR, DWORD_PTR dw1, DWORD_PTR)
{
    std::lock_guard lock(g_mutex);
    g_calls.push_back({id, msg, static_cast<std::int64_t>(dw1)});
}

std::vector<Call> calls()
{
    std::lock_guard lock(g_mutex);
    return g_calls;
}

std::int64_t ns(Clock::time_point t)
{
    return std::chrono::nanoseconds(t.time_since_epoch()).count();
}

} // namespace

class TestResume : public QObject {
    Q_OBJECT

private slots:
    void sleepBelowTheThresholdIsNone();
    void resumeReachesEveryEventBeforeTheTicksOwed();
};

void TestResume::sleepBelowTheThresholdIsNone()
{
    Scheduler &scheduler = Scheduler::instance();
    const Clock::duration base = scheduler.asleep();
    scheduler.setAsleepSourceForTest([base] { return base + kSuspendThreshold / 2; });
    // A tick of an event made after the hook: the thread has looked at the hook by then.
    const UINT id = timeSetEventNs(kPeriodFloor, Clock::now(), note, 0, 0ns);
    QVERIFY(id != 0);
    QVERIFY(testing::waitFor([] { return !calls().empty(); }));
    QCOMPARE(timeKillEvent(id), TIMERR_NOERROR);
    for (const Call &call : calls())
        QCOMPARE(call.msg, 0u);
    QCOMPARE(scheduler.asleep(), base);
    std::lock_guard lock(g_mutex);
    g_calls.clear();
}

// A 2 h sleep with a 1 h event on each clock, both due in an hour: the steady one hears of it
// and owes nothing; the boot-time one hears of it, then gets one callback for the latest tick
// owed, due an hour before its first on the steady clock's scale.
void TestResume::resumeReachesEveryEventBeforeTheTicksOwed()
{
    Scheduler &scheduler = Scheduler::instance();
    const Clock::duration base = scheduler.asleep();
    const Clock::time_point first = Clock::now() + 1h;
    const UINT steady = timeSetEventNsOn(ServiceClock::Steady, 1h, first, note, 0, 0ns);
    const UINT boot = timeSetEventNsOn(ServiceClock::BootTime, 1h, first, note, 0, 0ns);
    QVERIFY(steady != 0 && boot != 0);
    scheduler.setAsleepSourceForTest([base] { return base + Clock::duration(2h); });
    QVERIFY(testing::waitFor([] { return calls().size() >= 3; }));
    const std::vector<Call> seen = calls();
    QCOMPARE(seen.size(), std::size_t(3));
    QCOMPARE(seen[0].id, steady);
    QCOMPARE(seen[0].msg, TIME_RESUMED);
    QCOMPARE(seen[0].dw1, std::chrono::nanoseconds(2h).count());
    QCOMPARE(seen[1].id, boot);
    QCOMPARE(seen[1].msg, TIME_RESUMED);
    QCOMPARE(seen[2].id, boot);
    QCOMPARE(seen[2].msg, 0u);
    QCOMPARE(seen[2].dw1, ns(first + 1h - 2h));
    QCOMPARE(scheduler.asleep(), base + Clock::duration(2h));
    QCOMPARE(timeKillEvent(steady), TIMERR_NOERROR);
    QCOMPARE(timeKillEvent(boot), TIMERR_NOERROR);
    scheduler.setAsleepSourceForTest({});
}

QTEST_GUILESS_MAIN(TestResume)
#include "tst_resume.moc"
