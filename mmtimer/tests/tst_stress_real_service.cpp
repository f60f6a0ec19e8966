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
    // machine comes and goes; drift would make it grow. So the typical lateness of the last
    // second is compared with that of the first, and no tick may come early.
    void oneMillisecondForTwentySecondsDoesNotDrift()
    {
        constexpr int kSeconds = 20;
        constexpr int kCapacity = (kSeconds + 5) * 1000;
        CheckingTimerService service;
        platform::ScopedTimerService installed(service);

        std::vector<int> lag(kCapacity, 0);
        std::atomic<int> early{0};
        service.setObserver([&](CheckingTimerService::Event &e, int index, Clock::time_point now) {
            if (e.period != 1 || index >= kCapacity)
                return;
            const long long due = index + 1; // tick k is due k periods after the start
            const long long behind =
                std::chrono::duration_cast<std::chrono::milliseconds>(now - e.created).count();
            if (behind < due)
                early.fetch_add(1, std::memory_order_relaxed);
            lag[index] = static_cast<int>(behind - due);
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
        fine.SetEnabled(false);
        QCOMPARE(platform::timerServiceStats().raisedPeriods, 1);
        coarse.SetEnabled(false);
        QCOMPARE(platform::timerServiceStats().raisedPeriods, 0);
        QCOMPARE(platform::timerServiceStats().activeEvents, 0);

        const int fired = event->fired.load();
        const double lived =
            std::chrono::duration<double, std::milli>(event->killed - event->created).count();
        const int expected = static_cast<int>(std::floor(lived));
        QVERIFY(fired >= 2000);
        const int n = std::min(fired, kCapacity);
        const std::vector<int> first(lag.begin(), lag.begin() + 1000);
        const std::vector<int> last(lag.begin() + n - 1000, lag.begin() + n);
        const double drift = median(last) - median(first);
        const int worst = *std::max_element(lag.begin(), lag.begin() + n);
        qInfo("1 ms for %d s: %d ticks fired, %d expected from the elapsed time, %d handled; "
              "typical lateness %.0f ms at the start and %.0f ms at the end, worst %d ms",
              kSeconds, fired, expected, handled, median(first), median(last), worst);
        QCOMPARE(early.load(), 0);
        QVERIFY2(drift <= 1, "the ticks fell behind their schedule over time");
        // Ticks owed when the event was killed may not have fired yet on a busy machine: allow
        // the lateness of the last ticks on top of a tick or two.
        QVERIFY(fired <= expected + 1);
        QVERIFY(fired >= expected - 2 - static_cast<int>(median(last)));
        QCOMPARE(service.lateCallbacks(), 0);
    }
};

QTEST_GUILESS_MAIN(TestStressRealService)
#include "tst_stress_real_service.moc"
