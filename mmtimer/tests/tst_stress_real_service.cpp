// The real service over time: a 1 ms timer for 20 s keeps to its schedule, and the resolution
// raises end with the last timer. Internal (test).
#include "TestSupport.h"

#include <mmtimer/MMTimer.h>

#include <QTest>

#include <algorithm>
#include <cmath>

using namespace mmtimer::testing;

namespace {

double median(std::vector<int> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

class TestStressRealService : public QObject {
    Q_OBJECT

private slots:
    // Each tick's lateness is measured in whole periods behind its due time. Latency on a busy
    // machine comes and goes, even for a second at a time, but leaves some ticks on time; drift
    // or a service falling behind would make every tick late. So the least lateness of the
    // last second is compared with that of the first. Every tick due before the stop fires
    // once, none early, and none is due after the kill returned.
    void oneMillisecondForTwentySecondsDoesNotDrift()
    {
        constexpr int kSeconds = 20;
        constexpr int kCapacity = (kSeconds + 5) * 1000;
        CheckingTimerService service;
        platform::ScopedTimerService installed(service);

        // Lateness against the due time the service named; the checking service holds that
        // due time to the schedule, tick by tick, and to the creation.
        std::vector<int> lag(kCapacity, 0);
        service.setObserver([&](CheckingTimerService::Event &e, int index, Clock::time_point now) {
            if (e.period != 1 || index >= kCapacity)
                return;
            const Clock::time_point due{std::chrono::nanoseconds(e.lastDueNs.load())};
            lag[static_cast<std::size_t>(index)] = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(now - due).count());
        });

        TMMTimer fine(nullptr);
        TMMTimer coarse(nullptr); // a second timer, so the first stop is not the last
        fine.SetEnabled(false);
        fine.SetInterval(1);
        coarse.SetInterval(7);
        fine.SetEnabled(true);
        CheckingTimerService::Event *event = nullptr;
        for (CheckingTimerService::Event *e : service.events())
            if (e->period == 1)
                event = e;
        QVERIFY(event);
        int handled = 0;
        fine.SetOnTimer([&](QObject *) { ++handled; });
        QCOMPARE(platform::timerServiceStats().raisedPeriods, 2);

        spin(std::chrono::seconds(kSeconds));
        // The ticks due by now must all fire, however long a loaded machine keeps the service
        // thread waiting; those owed only at the kill may not, and are not counted on.
        const Clock::time_point until = Clock::now();
        QVERIFY2(waitFor([&] { return event->caughtUpTo(until); }),
                 "the service stopped firing the ticks it owed");
        fine.SetEnabled(false);
        QCOMPARE(platform::timerServiceStats().raisedPeriods, 1);
        coarse.SetEnabled(false);
        QCOMPARE(platform::timerServiceStats().raisedPeriods, 0);
        QCOMPARE(platform::timerServiceStats().activeEvents, 0);

        const int fired = event->fired.load();
        const int skipped = event->skipped.load();
        const auto ms = [](Clock::duration d) {
            return std::chrono::duration<double, std::milli>(d).count();
        };
        // From the test's own clock: ticks certainly due by the wait's moment (the schedule
        // started before the call returned), and at most those due by the kill's return.
        const int dueByWait = static_cast<int>(std::floor(ms(until - event->made)));
        const int dueByKill =
            static_cast<int>(std::floor(ms(event->killReturnedAt - event->created)));
        const int expected = static_cast<int>(std::floor(ms(event->killed - event->created)));
        QVERIFY(fired >= 2000); // a second at each end
        const int n = std::min(fired, kCapacity);
        const std::vector<int> first(lag.begin(), lag.begin() + 1000);
        const std::vector<int> last(lag.begin() + n - 1000, lag.begin() + n);
        const auto least = [](const std::vector<int> &v) {
            return *std::min_element(v.begin(), v.end());
        };
        const int worst = *std::max_element(lag.begin(), lag.begin() + n);
        qInfo("1 ms for %d s: %d ticks fired, %d passed over in stalls, %d expected from the "
              "time to the kill, %d handled; lateness typically %.0f ms and at least %d ms at "
              "the start, %.0f and %d ms at the end, worst %d ms",
              kSeconds, fired, skipped, expected, handled, median(first), least(first),
              median(last), least(last), worst);
        // Lost, doubled, early or out-of-order ticks, a wrong start, a tick after the kill.
        const QStringList faults = event->scheduleFaults();
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));
        QVERIFY2(least(last) - least(first) <= 1, "the ticks fell behind their schedule over time");
        QVERIFY(fired + skipped >= dueByWait);
        QVERIFY(fired + skipped <= dueByKill);
        QCOMPARE(service.lateCallbacks(), 0);
    }
};

QTEST_GUILESS_MAIN(TestStressRealService)
#include "tst_stress_real_service.moc"
