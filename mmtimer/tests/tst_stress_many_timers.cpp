// Many timers at once: 64 TMMTimers at periods from 1 to 50 ms for 5 s, each counting its own
// ticks against what its event recorded. Internal (test).
#include "TestSupport.h"

#include <mmtimer/MMTimer.h>

#include <QTest>

#include <algorithm>
#include <cmath>
#include <memory>
#include <unordered_map>

using namespace mmtimer::testing;
using platform::Cardinal;

class TestStressManyTimers : public QObject {
    Q_OBJECT

private slots:
    void everyTimerKeepsItsCount()
    {
        constexpr int kTimers = 64;
        constexpr auto kRun = std::chrono::seconds(5);
        CheckingTimerService service;
        platform::ScopedTimerService installed(service);
        // A tick that finds its timer's pending flag still set is absorbed by the handler call
        // still to come or under way. The timers outlive their events here, so the flag may be
        // read from the service thread; the records are listed before the first event starts.
        std::unordered_map<platform::HWND, const mmtimer::detail::TickRecord *> records;
        service.setObserver([&records](CheckingTimerService::Event &e, int, Clock::time_point) {
            const auto it = records.find(static_cast<platform::HWND>(e.user));
            if (it != records.end() && it->second->pending())
                e.noted.fetch_add(1, std::memory_order_relaxed);
        });

        struct Entry {
            std::unique_ptr<TMMTimer> timer;
            Cardinal period = 0;
            int handled = 0;
            int taken = 0; // ticks the handler calls stood for
            int firedWhenCaughtUp = 0;
            CheckingTimerService::Event *event = nullptr;
        };
        std::vector<Entry> entries(kTimers);
        for (int i = 0; i < kTimers; ++i) {
            Entry &e = entries[static_cast<std::size_t>(i)];
            e.period = static_cast<Cardinal>(i % 50 + 1);
            e.timer = std::make_unique<TMMTimer>(nullptr);
            e.timer->SetEnabled(false);
            e.timer->SetInterval(e.period);
            e.timer->SetOnTimer([&e](QObject *sender) {
                ++e.handled;
                e.taken += static_cast<TMMTimer *>(sender)->Expirations();
            });
        }
        for (const Entry &e : entries)
            records.emplace(TMMTimerProbe::window(*e.timer), &TMMTimerProbe::record(*e.timer));
        for (Entry &e : entries) {
            e.timer->SetEnabled(true);
            e.event = service.events().back();
        }
        QCOMPARE(platform::timerServiceStats().activeEvents, kTimers);

        spin(kRun);
        // Every tick due by now must fire and reach its handler, however long a loaded machine
        // keeps the service thread or this one from the processor; ticks owed only at the stop
        // may not, and are not counted on.
        const Clock::time_point until = Clock::now();
        QVERIFY2(waitFor([&] {
                     return std::all_of(entries.begin(), entries.end(),
                                        [&](const Entry &e) { return e.event->caughtUpTo(until); });
                 }),
                 "the service stopped firing the ticks it owed");
        for (Entry &e : entries)
            e.firedWhenCaughtUp = e.event->fired.load();
        QVERIFY2(waitFor([&] {
                     return std::all_of(entries.begin(), entries.end(), [](const Entry &e) {
                         return e.taken >= e.firedWhenCaughtUp;
                     });
                 }),
                 "fired ticks never reached their handler");
        for (Entry &e : entries)
            e.timer->SetEnabled(false);

        // Every timer's event fires each tick once, on its schedule, and every tick due by the
        // wait above, by the test's own clock (the schedule began before the call returned);
        // none due after the kill returned. Every tick fired by then reached its handler: the
        // pending flag merges ticks into fewer calls when the GUI thread falls a period
        // behind, so calls are reported, and the ticks they stood for are counted.
        const auto periods = [](Clock::duration d, Cardinal period) {
            return static_cast<int>(
                std::floor(std::chrono::duration<double, std::milli>(d).count() / period));
        };
        int total = 0, absorbed = 0, totalFired = 0, totalSkipped = 0;
        QStringList off;
        for (const Entry &e : entries) {
            const CheckingTimerService::Event &ev = *e.event;
            const int fired = ev.fired.load();
            const int counted = fired + ev.skipped.load();
            const int dueByWait = periods(until - ev.made, e.period);
            const int dueByKill = periods(ev.killReturnedAt - ev.created, e.period);
            total += e.handled;
            totalFired += fired;
            totalSkipped += ev.skipped.load();
            absorbed += ev.noted.load();
            for (const QString &fault : ev.scheduleFaults())
                off << fault;
            if (counted < dueByWait || counted > dueByKill || e.taken > fired ||
                e.handled > e.taken)
                off << QStringLiteral("%1 ms: due %2 to %3, fired %4 (%5 passed over), "
                                      "handled %6 calls for %7 ticks, absorbed %8")
                           .arg(e.period)
                           .arg(dueByWait)
                           .arg(dueByKill)
                           .arg(fired)
                           .arg(ev.skipped.load())
                           .arg(e.handled)
                           .arg(e.taken)
                           .arg(ev.noted.load());
        }
        qInfo("%d timers for 5 s: %d ticks fired, %d passed over in stalls, %d handler calls, "
              "%d ticks absorbed by a pending call",
              kTimers, totalFired, totalSkipped, total, absorbed);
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
