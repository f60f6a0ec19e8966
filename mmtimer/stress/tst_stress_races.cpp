// Races at the edges of an event's life: kills from inside callbacks, kills racing with the
// service's wake-up, and the process ending while events are still active. Internal (test).
#include "StressSupport.h"

#include <mmtimer/MMTimer.h>

#include <QCoreApplication>
#include <QProcess>
#include <QTest>

#include <cstdlib>
#include <random>
#include <thread>

using namespace stress;
using platform::DWORD_PTR;
using platform::UINT;

namespace {

// The user value of the raw events below.
struct Target {
    CheckingTimerService *service = nullptr;
    std::atomic<UINT> victim{0}; // killed with this event on its third tick
    std::atomic<int> ticks{0};
};

void killOnThirdTick(UINT id, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR)
{
    auto *t = reinterpret_cast<Target *>(user);
    if (t->ticks.fetch_add(1) + 1 != 3)
        return;
    if (const UINT victim = t->victim.load())
        t->service->timeKillEvent(victim);
    t->service->timeKillEvent(id);
}

void count(UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR)
{
    reinterpret_cast<std::atomic<int> *>(user)->fetch_add(1, std::memory_order_relaxed);
}

void expectServiceIdle()
{
    const auto stats = platform::timerServiceStats();
    QCOMPARE(stats.activeEvents, 0);
    QCOMPARE(stats.raisedPeriods, 0);
}

// The child processes of processExitWithEventsActive. Timers are kept in a static array, so
// they stay reachable and a leak checker does not count them.
TMMTimer *g_running[16];

void onExitTick(UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR)
{
    static std::atomic<int> ticks{0};
    if (++ticks == 20)
        std::exit(0);
}

int exitChild(const QByteArray &how, int argc, char **argv)
{
    auto *app = new QCoreApplication(argc, argv);
    for (TMMTimer *&timer : g_running) {
        timer = new TMMTimer(nullptr);
        timer->SetInterval(1);
        timer->SetOnTimer([](QObject *) {});
    }
    if (how == "exit-from-handler")
        g_running[0]->SetOnTimer([](QObject *) { std::exit(0); });
    if (how == "exit-from-callback")
        platform::timeSetEvent(1, 1, onExitTick, 0, platform::TIME_PERIODIC);
    spin(std::chrono::milliseconds(50));
    if (how == "exit")
        std::exit(0);
    if (how == "return-from-main") {
        delete app; // the timers and their events outlive the application object
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return 0;
    }
    spin(std::chrono::seconds(20)); // ends early by the exit, however loaded the machine
    return 3;                       // the exit that was asked for did not happen
}

} // namespace

class TestStressRaces : public QObject {
    Q_OBJECT

private slots:
    // Events killed by their own callback or by another event's, from the service thread.
    void killFromInsideCallback()
    {
        CheckingTimerService service;
        platform::ScopedTimerService installed(service);
        constexpr int kEvents = 400;
        std::vector<std::unique_ptr<Target>> targets;
        for (int i = 0; i < kEvents; ++i) {
            auto t = std::make_unique<Target>();
            t->service = &service;
            targets.push_back(std::move(t));
        }
        std::vector<UINT> ids;
        for (int i = 0; i < kEvents; ++i)
            ids.push_back(service.timeSetEvent(1 + i % 3, 1, killOnThirdTick,
                                               reinterpret_cast<DWORD_PTR>(targets[i].get()),
                                               platform::TIME_PERIODIC));
        // Each even event also kills its odd neighbour, which may be on its way to kill
        // itself, or be gone already (and then gets 11).
        for (int i = 1; i < kEvents; i += 2)
            targets[i - 1]->victim = ids[i];

        QVERIFY(waitFor([] { return platform::timerServiceStats().activeEvents == 0; }));
        int ticks = 0;
        for (const auto &t : targets)
            ticks += t->ticks.load();
        qInfo("%d events killed from callbacks after %d ticks", kEvents, ticks);
        QCOMPARE(service.lateCallbacks(), 0);
        // Even events die on their third tick; odd ones on their own third or their
        // neighbour's, whichever comes first.
        for (int i = 0; i < kEvents; i += 2)
            QCOMPARE(targets[i]->ticks.load(), 3);
        for (int i = 1; i < kEvents; i += 2)
            QVERIFY(targets[i]->ticks.load() <= 3);
    }

    // Threads create 1 ms events and kill them at random moments around their first ticks, so
    // kills meet the service thread waking, firing and sleeping.
    void killRacingWithWakeUp()
    {
        CheckingTimerService service;
        platform::ScopedTimerService installed(service);
        constexpr int kThreads = 3, kRounds = 1500;
        std::atomic<int> ticks{0}, failedKills{0};
        auto worker = [&](unsigned seed) {
            std::mt19937 rng(seed);
            std::uniform_int_distribution<int> wait(0, 2500);
            for (int i = 0; i < kRounds; ++i) {
                const UINT id = service.timeSetEvent(
                    1, 1, count, reinterpret_cast<DWORD_PTR>(&ticks), platform::TIME_PERIODIC);
                const auto until = Clock::now() + std::chrono::microseconds(wait(rng));
                while (Clock::now() < until) {
                }
                if (service.timeKillEvent(id) != platform::TIMERR_NOERROR)
                    ++failedKills;
            }
        };
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back(worker, 1234u + static_cast<unsigned>(t));
        for (auto &t : threads)
            t.join();

        qInfo("%d events killed around their wake-up; %d ticks fired", kThreads * kRounds,
              ticks.load());
        QCOMPARE(failedKills.load(), 0);
        QCOMPARE(service.lateCallbacks(), 0);
        expectServiceIdle();
    }

    // The component stopped and restarted at random moments while its ticks are due and its
    // messages are queued. Ticks handled while it runs reach the handler; none queued before a
    // stop does once the stop has returned, and no callback runs after it.
    void componentStopRacingWithTicks()
    {
        CheckingTimerService service;
        platform::ScopedTimerService installed(service);
        TMMTimer timer(nullptr);
        timer.SetInterval(1);
        int whileStopped = 0, calls = 0;
        timer.SetOnTimer([&](QObject *t) {
            ++calls;
            if (!static_cast<TMMTimer *>(t)->Enabled())
                ++whileStopped;
        });
        std::mt19937 rng(99);
        std::uniform_int_distribution<int> wait(0, 2500);
        for (int i = 0; i < 2000; ++i) {
            const auto until = Clock::now() + std::chrono::microseconds(wait(rng));
            while (Clock::now() < until) {
            }
            if (i % 3 == 0)
                QCoreApplication::processEvents(); // the ticks of the busy wait, while running
            timer.SetEnabled(false);
            if (i % 2)
                QCoreApplication::processEvents(); // messages queued before the stop
            timer.SetEnabled(true);
            QCoreApplication::processEvents();
        }
        timer.SetEnabled(false);
        qInfo("2000 stops and restarts, %d handler calls, %d while stopped", calls, whileStopped);
        QCOMPARE(service.lateCallbacks(), 0);
        QVERIFY(calls > 0);
        QCOMPARE(whileStopped, 0);
        expectServiceIdle();
    }

    // The process ends while events are active: from the GUI thread, from a handler, from the
    // service's own thread, and by returning from main after the application object is gone.
    void processExitWithEventsActive_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("exit() on the GUI thread") << QStringLiteral("exit");
        QTest::newRow("exit() in a handler") << QStringLiteral("exit-from-handler");
        QTest::newRow("exit() in a service callback") << QStringLiteral("exit-from-callback");
        QTest::newRow("return from main") << QStringLiteral("return-from-main");
    }
    void processExitWithEventsActive()
    {
        QFETCH(QString, how);
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--exit-child"), how});
        QVERIFY(child.waitForStarted());
        const bool finished = child.waitForFinished(30000);
        if (!finished)
            child.kill();
        QVERIFY2(finished, "the process hung on its way out");
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
    }
};

int main(int argc, char *argv[])
{
    if (argc == 3 && qstrcmp(argv[1], "--exit-child") == 0)
        return exitChild(argv[2], argc, argv);
    QCoreApplication app(argc, argv);
    TestStressRaces test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_stress_races.moc"
