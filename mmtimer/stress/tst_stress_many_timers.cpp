// Many timers at once: 64 TMMTimers at periods from 1 to 50 ms for 5 s, each counting its own
// ticks against the time its event ran. Internal (test).
#include "StressSupport.h"

#include <mmtimer/MMTimer.h>

#include <QTest>

#include <cmath>
#include <memory>

using namespace stress;

class TestStressManyTimers : public QObject {
    Q_OBJECT

private slots:
    void everyTimerKeepsItsCount()
    {
        constexpr int kTimers = 64;
        constexpr auto kRun = std::chrono::seconds(5);
        CheckingTimerService service;
        platform::ScopedTimerService installed(service);
        // A tick that finds its window's pending flag still set is absorbed by the handler call
        // still to come or under way. The windows outlive their events here, so the flag may be
        // read from the service thread.
        service.setObserver([](CheckingTimerService::Event &e, int, Clock::time_point) {
            if (auto *ticks = platform::WindowTicks(static_cast<platform::HWND>(e.user)))
                if (ticks->pending.load())
                    e.noted.fetch_add(1, std::memory_order_relaxed);
        });

        struct Entry {
            std::unique_ptr<TMMTimer> timer;
            Cardinal period = 0;
            int handled = 0;
            CheckingTimerService::Event *event = nullptr;
        };
        std::vector<Entry> entries(kTimers);
        for (int i = 0; i < kTimers; ++i) {
            Entry &e = entries[i];
            e.period = static_cast<Cardinal>(i % 50 + 1);
            e.timer = std::make_unique<TMMTimer>(nullptr);
            e.timer->SetEnabled(false);
            e.timer->SetInterval(e.period);
            e.timer->SetOnTimer([&e](QObject *) { ++e.handled; });
        }
        for (Entry &e : entries) {
            e.timer->SetEnabled(true);
            e.event = service.events().back();
        }
        QCOMPARE(platform::timerServiceStats().activeEvents, kTimers);

        spin(kRun);
        for (Entry &e : entries)
            e.timer->SetEnabled(false);

        // Every timer's event fires its expected count within two ticks: the service owes
        // none and doubles none. The handler sees each tick unless the GUI thread fell a period
        // behind, when the pending flag merges ticks by design; that share is reported, and
        // bounded only generously, as it depends on the load of the shared machine.
        int worstFired = 0, worstHandled = 0, total = 0, absorbed = 0, totalFired = 0;
        QStringList off;
        for (const Entry &e : entries) {
            const double lived =
                std::chrono::duration<double, std::milli>(e.event->killed - e.event->created)
                    .count();
            const int expected = static_cast<int>(std::floor(lived / e.period));
            const int fired = e.event->fired.load();
            worstFired = std::max(worstFired, std::abs(expected - fired));
            worstHandled = std::max(worstHandled, expected - e.handled);
            total += e.handled;
            totalFired += fired;
            absorbed += e.event->noted.load();
            if (std::abs(expected - fired) > 2 || e.handled > fired || e.handled < expected / 2)
                off << QStringLiteral("%1 ms: expected %2, fired %3, handled %4, absorbed %5")
                           .arg(e.period)
                           .arg(expected)
                           .arg(fired)
                           .arg(e.handled)
                           .arg(e.event->noted.load());
        }
        qInfo(
            "%d timers for 5 s: %d ticks fired, %d handled, %d absorbed by a pending call; largest "
            "difference from the expected count: %d fired, %d handled",
            kTimers, totalFired, total, absorbed, worstFired, worstHandled);
        QVERIFY2(off.isEmpty(), qPrintable(off.join('\n')));
        QCOMPARE(service.lateCallbacks(), 0);

        entries.clear();
        const auto stats = platform::timerServiceStats();
        QCOMPARE(stats.activeEvents, 0);
        QCOMPARE(stats.raisedPeriods, 0);
    }
};

QTEST_GUILESS_MAIN(TestStressManyTimers)
#include "tst_stress_many_timers.moc"
