// Races at the edges of a timer's life: stops racing with its ticks, and the process ending
// while events are still active. Internal (test).
#include "TestSupport.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTest>

#include <cstdlib>
#include <random>
#include <thread>

using namespace mmtimer::testing;
using platform::DWORD_PTR;
using platform::UINT;

namespace {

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
        // The loop's windows are short; a loaded machine may have let no tick through them.
        if (calls == 0)
            QVERIFY(waitFor([&] { return calls > 0; }));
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
