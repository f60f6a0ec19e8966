// Handlers that misbehave: one slower than its period, one that raises on every tick, one that
// opens a modal dialog (a nested event loop) on every tick; and stops made while the event loop
// is busy elsewhere. Internal (test).
#include "TestSupport.h"

#include <mmtimer/Application.h>
#include <mmtimer/MMTimer.h>

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <utility>

using namespace mmtimer::testing;
using platform::Cardinal;

class TestStressHandlers : public QObject {
    Q_OBJECT

private slots:
    // A 20 ms handler at 1 ms for 10 s: calls never outnumber the ticks fired, the queue of
    // posted messages stays bounded, and memory does not grow after the first second.
    void slowHandler()
    {
        CheckingTimerService service;
        platform::ScopedTimerService installed(service);
        TMMTimer timer(nullptr);
        timer.SetInterval(1);
        CheckingTimerService::Event *event = service.events().back();

        int calls = 0;
        int maxQueued = 0;
        int callsAhead = 0; // calls made when no tick had fired since the previous one
        int firedAtLastCall = 0;
        timer.SetOnTimer([&](QObject *) {
            ++calls;
            const int fired = event->fired.load();
            if (fired <= firedAtLastCall)
                ++callsAhead;
            firedAtLastCall = fired;
            maxQueued = std::max(maxQueued, platform::PostedMessageCount());
            QThread::msleep(20); // dispatches nothing meanwhile
            maxQueued = std::max(maxQueued, platform::PostedMessageCount());
        });

        spin(std::chrono::seconds(1));
        const long rss1 = residentKiB(), heap1 = heapInUseKiB();
        spin(std::chrono::seconds(9));
        const long rss10 = residentKiB(), heap10 = heapInUseKiB();
        timer.SetEnabled(false);
        const int fired = event->fired.load();

        qInfo("slow handler, 10 s: %d ticks fired, %d handler calls, at most %d messages "
              "queued; resident %ld -> %ld KiB, heap in use %ld -> %ld KiB (%s)",
              fired, calls, maxQueued, rss1, rss10, heap1, heap10,
              *sanitizer() ? sanitizer() : "plain build");
        QVERIFY(calls > 0);
        QVERIFY(calls <= fired);
        QCOMPARE(callsAhead, 0);
        QVERIFY(maxQueued <= platform::kPostedQueueLimit);
        // Resident size is only meaningful without a sanitizer, whose runtime keeps freed
        // memory quarantined and grows its own bookkeeping; the heap count holds everywhere.
        if (!*sanitizer())
            QVERIFY2(rss10 - rss1 < 4096, "resident memory grew by 4 MiB or more");
        QVERIFY2(heap10 - heap1 < 2048, "heap in use grew by 2 MiB or more");
        QCOMPARE(service.lateCallbacks(), 0);
        QCOMPARE(timer.Interval(), Cardinal(1));
    }

    // A handler that raises on every tick at 1 ms for 5 s, with a report that runs its own
    // event loop as a message box does: no crash, the reports never nest, the timer stops.
    void raisingHandler()
    {
        int reports = 0, depth = 0, maxDepth = 0, wrongSender = 0;
        TMMTimer *timerPtr = nullptr;
        platform::ScopedExceptionReporter reporter([&](const std::exception &e, QObject *sender) {
            ++reports;
            maxDepth = std::max(maxDepth, ++depth);
            if (sender != timerPtr || std::string(e.what()) != "tick failed")
                ++wrongSender;
            spin(std::chrono::milliseconds(3)); // the box is on the screen for a moment
            --depth;
        });

        CheckingTimerService service;
        platform::ScopedTimerService installed(service);
        TMMTimer timer(nullptr);
        timerPtr = &timer;
        timer.SetInterval(1);
        int calls = 0;
        timer.SetOnTimer([&](QObject *) {
            ++calls;
            throw platform::Exception("tick failed");
        });
        spin(std::chrono::seconds(5));
        timer.SetEnabled(false);
        const int fired = service.events().back()->fired.load();

        qInfo("raising handler, 5 s: %d ticks fired, %d handler calls, %d reports, deepest "
              "nesting %d",
              fired, calls, reports, maxDepth);
        QVERIFY(reports > 0);
        QCOMPARE(reports, calls);
        QCOMPARE(maxDepth, 1);
        QCOMPARE(wrongSender, 0);
        QVERIFY(calls <= fired);
        QCOMPARE(service.lateCallbacks(), 0);
        expectServiceIdle();
    }

    // A handler that opens a modal dialog is entered again, nested, by the next tick, as the
    // dialog's loop dispatches it, down to the timer's nesting cap. Dialogs close after 20 ms.
    // The second run destroys the timer while dialogs are still open.
    void nestedDialogs_data()
    {
        QTest::addColumn<bool>("destroyWhileOpen");
        QTest::newRow("dialogs closed, then the timer stopped") << false;
        QTest::newRow("timer destroyed while dialogs are open") << true;
    }
    void nestedDialogs()
    {
        QFETCH(bool, destroyWhileOpen);
        CheckingTimerService service;
        platform::ScopedTimerService installed(service);
        auto timer = std::make_unique<TMMTimer>(nullptr);
        timer->SetInterval(1);

        int depth = 0, maxDepth = 0, calls = 0, openedAfterDestroy = 0;
        bool destroyDue = false, destroyed = false;
        timer->SetOnTimer([&](QObject *) {
            ++calls;
            if (destroyed)
                ++openedAfterDestroy;
            maxDepth = std::max(maxDepth, ++depth);
            QEventLoop dialog;
            // Queued here, the destruction runs inside this dialog's loop, so dialogs are open
            // however late the ticks come on a loaded machine.
            if (std::exchange(destroyDue, false)) {
                QTimer::singleShot(0, [&] {
                    QVERIFY(depth > 0);
                    destroyed = true;
                    timer.reset();
                });
            }
            QTimer::singleShot(20, &dialog, &QEventLoop::quit);
            dialog.exec();
            --depth;
        });

        if (destroyWhileOpen)
            QTimer::singleShot(200, [&] { destroyDue = true; });
        spin(std::chrono::milliseconds(600));
        QVERIFY(waitFor([&] { return maxDepth >= 2 && destroyed == destroyWhileOpen; }));
        QCOMPARE(depth, 0); // every dialog has closed
        if (timer)
            timer->SetEnabled(false);
        else
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

        qInfo("modal handler: %d calls, deepest nesting %d", calls, maxDepth);
        QVERIFY(maxDepth >= 2); // the next tick entered the handler again
        QVERIFY(maxDepth <= TMMTimer::MaxNesting);
        QCOMPARE(openedAfterDestroy, 0);
        QCOMPARE(service.lateCallbacks(), 0);
        timer.reset();
        expectServiceIdle();
    }

    // A modal handler at 1 ms for 20 s: without a cap each tick would open one more dialog
    // inside the last, a level a millisecond, until the stack overflows.
    void modalHandlerSurvives()
    {
        CheckingTimerService service;
        platform::ScopedTimerService installed(service);
        TMMTimer timer(nullptr);
        timer.SetInterval(1);

        int depth = 0, maxDepth = 0, calls = 0;
        timer.SetOnTimer([&](QObject *) {
            ++calls;
            maxDepth = std::max(maxDepth, ++depth);
            QEventLoop dialog;
            QTimer::singleShot(50, &dialog, &QEventLoop::quit);
            dialog.exec();
            --depth;
        });
        spin(std::chrono::seconds(20));
        // On a loaded machine the ticks that nest the dialogs may be slow to come.
        QVERIFY(waitFor([&] { return maxDepth >= TMMTimer::MaxNesting; }));
        timer.SetEnabled(false);
        spin(std::chrono::milliseconds(200)); // lets the open dialogs close

        qInfo("modal handler for 20 s: %d calls, deepest nesting %d", calls, maxDepth);
        QCOMPARE(depth, 0);
        QCOMPARE(maxDepth, TMMTimer::MaxNesting); // re-entered, up to the cap and no further
        QCOMPARE(service.lateCallbacks(), 0);
    }

    // Another object's handler keeps the event loop busy while ticks queue up, then stops or
    // restarts the timer. After the writer returns no queued tick of the old event may call the
    // handler; after a restart only a tick of the new event may.
    void stopFromBusyLoop_data()
    {
        QTest::addColumn<int>("writer");
        QTest::newRow("SetEnabled(false)") << 0;
        QTest::newRow("SetInterval(0)") << 1;
        QTest::newRow("restart by SetInterval") << 2;
    }
    void stopFromBusyLoop()
    {
        QFETCH(int, writer);
        constexpr int kTrials = 10;
        CheckingTimerService service;
        platform::ScopedTimerService installed(service);
        TMMTimer timer(nullptr);
        timer.SetInterval(1);

        bool stopped = false;
        CheckingTimerService::Event *newEvent = nullptr;
        int callsAfterStop = 0, queuedAtStop = 0;
        timer.SetOnTimer([&](QObject *) {
            if (stopped && (!newEvent || newEvent->fired.load() == 0))
                ++callsAfterStop;
        });
        for (int trial = 0; trial < kTrials; ++trial) {
            stopped = false;
            newEvent = nullptr;
            bool done = false;
            QTimer::singleShot(0, [&] {
                // Busy until ticks have queued behind this handler.
                const QDeadlineTimer bound(30000);
                while (platform::PostedMessageCount() < 3 && !bound.hasExpired())
                    QThread::yieldCurrentThread();
                queuedAtStop += platform::PostedMessageCount();
                const int eventsBefore = service.eventsCreated();
                stopBy(timer, static_cast<StopWriter>(writer));
                if (service.eventsCreated() > eventsBefore)
                    newEvent = service.events().back();
                stopped = true;
                done = true;
            });
            QVERIFY(waitFor([&] { return done; }));
            QCOMPARE(waitForValue([] { return platform::PostedMessageCount(); }, 0), 0);
            if (writer == 0)
                timer.SetEnabled(true);
            else if (writer == 1)
                timer.SetInterval(1);
        }
        qInfo("%d trials, %d ticks queued at the writers, %d calls after them", kTrials,
              queuedAtStop, callsAfterStop);
        QVERIFY(queuedAtStop >= kTrials); // the case was really exercised
        QCOMPARE(callsAfterStop, 0);
        QCOMPARE(service.lateCallbacks(), 0);
    }
};

QTEST_GUILESS_MAIN(TestStressHandlers)
#include "tst_stress_handlers.moc"
