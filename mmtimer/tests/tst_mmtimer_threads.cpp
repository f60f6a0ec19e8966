// The timer on worker threads, as a QTimer is used there: made in a worker, moved to one (also
// while running, with ticks queued) and back, on a thread without an event loop and on one that
// has finished.
#include "TestSupport.h"

#include <platform/testing/Worker.h>

#include <QDeadlineTimer>
#include <QMutex>
#include <QTest>
#include <QThread>

#include <atomic>
#include <thread>

using namespace platform;
using platform::testing::ScriptedTimerService;
using namespace mmtimer::testing;

namespace {

using platform::testing::Worker;

// Every warning logged from any thread while it lives.
class WarningLog {
public:
    WarningLog()
    {
        s_current = this;
        m_previous = qInstallMessageHandler(&WarningLog::handle);
    }
    ~WarningLog()
    {
        qInstallMessageHandler(m_previous);
        s_current = nullptr;
    }
    WarningLog(const WarningLog &) = delete;
    WarningLog &operator=(const WarningLog &) = delete;

    QStringList lines() const
    {
        QMutexLocker lock(&m_mutex);
        return m_lines;
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        WarningLog *log = s_current;
        if (type == QtWarningMsg || type == QtCriticalMsg) {
            QMutexLocker lock(&log->m_mutex);
            log->m_lines.append(text);
        } else if (log->m_previous) {
            log->m_previous(type, context, text);
        }
    }

    static inline WarningLog *s_current = nullptr;
    QtMessageHandler m_previous = nullptr;
    mutable QMutex m_mutex;
    QStringList m_lines;
};

// Waits without running the calling thread's event loop: the thread stays busy.
template <class Predicate> bool busyWaitFor(Predicate done)
{
    const QDeadlineTimer deadline(kWaitMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

enum class Way { MovedThenStarted, MadeInWorker, MovedWhileRunning, MovedBack };

} // namespace

class TestMMTimerThreads : public QObject {
    Q_OBJECT

private slots:
    void followsItsThread_data();
    void followsItsThread();
    void threadWithoutEventLoopWarnsOnce();
    void finishedThreadHoldsABoundedQueue();
};

void TestMMTimerThreads::followsItsThread_data()
{
    QTest::addColumn<int>("wayRow");
    QTest::newRow("made on the GUI thread, moved, started in the worker")
        << int(Way::MovedThenStarted);
    QTest::newRow("made in the worker") << int(Way::MadeInWorker);
    QTest::newRow("moved while running, ticks queued") << int(Way::MovedWhileRunning);
    QTest::newRow("moved to the worker and back") << int(Way::MovedBack);
}

// Wherever the timer ends up, every call comes on its thread, while the other thread is busy;
// a slot of that thread reads Expirations() of every tick; deleting it there is clean.
void TestMMTimerThreads::followsItsThread()
{
    QFETCH(int, wayRow);
    const auto way = static_cast<Way>(wayRow);
    ScriptedTimerService service;
    ScopedTimerService scope(service);
    WarningLog warnings;
    Worker worker;
    QThread *const gui = QThread::currentThread();
    QThread *const home = way == Way::MovedBack ? gui : worker.thread();
    QObject guiReceiver;
    QObject *const receiver = home == gui ? &guiReceiver : worker.context();

    std::atomic<int> calls{0};
    std::atomic<int> callsElsewhere{0};
    std::atomic<int> expirationsInSlot{0};
    QObject *owner = nullptr;
    TMMTimer *timer = nullptr;
    const auto make = [&] {
        owner = new QObject;
        timer = new TMMTimer(owner);
        timer->SetOnTimer([&](QObject *) {
            ++calls;
            if (QThread::currentThread() != home)
                ++callsElsewhere;
        });
        // Direct on the timer's thread; a call on another thread would queue it and read 0.
        connect(timer, &TMMTimer::timeout, receiver,
                [&] { expirationsInSlot += timer->Expirations(); });
    };

    int fired = 0;
    int expectedCalls = 0;
    switch (way) {
    case Way::MovedThenStarted:
        make();
        timer->SetEnabled(false);
        owner->moveToThread(worker.thread());
        worker.run([&] { timer->SetEnabled(true); });
        break;
    case Way::MadeInWorker:
        worker.run(make);
        break;
    case Way::MovedWhileRunning:
        make();
        fireFromThread(service, TMMTimerProbe::timerId(*timer), 3); // queued on this thread
        fired = 3;
        expectedCalls = 1; // the three merge into one call, on the worker
        owner->moveToThread(worker.thread());
        break;
    case Way::MovedBack:
        make();
        owner->moveToThread(worker.thread());
        worker.run([&] { owner->moveToThread(gui); });
        break;
    }
    QVERIFY(timer->Enabled());
    const UINT id = TMMTimerProbe::timerId(*timer);
    const HWND window = TMMTimerProbe::window(*timer);

    // The thread the timer left stays busy while the ticks fire.
    std::atomic<bool> released{false};
    if (home == gui)
        worker.post([&] { busyWaitFor([&] { return !!released; }); });
    const auto handled = [&] {
        return calls.load() >= expectedCalls;
    };
    const auto awaitHandled = [&] {
        return home == gui ? waitFor(handled) : busyWaitFor(handled);
    };
    QVERIFY(awaitHandled());
    for (int i = 0; i < 5; ++i) {
        fireFromThread(service, id);
        ++fired;
        ++expectedCalls;
        QVERIFY(awaitHandled());
    }
    released = true;

    // Anything left behind on the GUI thread would be delivered now, on the wrong thread.
    QCoreApplication::sendPostedEvents();
    QCOMPARE(calls.load(), expectedCalls);
    QCOMPARE(callsElsewhere.load(), 0);
    QCOMPARE(expirationsInSlot.load(), fired);

    if (home == gui)
        delete owner;
    else
        worker.run([&] { delete owner; });
    QCOMPARE(service.liveEvents(), QList<UINT>{});
    QCOMPARE(PostedMessageCount(window), -1); // the window is gone
    QCOMPARE(warnings.lines(), QStringList());
}

// As QTimer: the first start on such a thread says why no tick will come; later starts are
// quiet. The event still runs and stops as usual.
void TestMMTimerThreads::threadWithoutEventLoopWarnsOnce()
{
    ScriptedTimerService service;
    ScopedTimerService scope(service);
    WarningLog warnings;
    std::thread([] {
        TMMTimer timer(nullptr);
        timer.SetEnabled(false);
        timer.SetEnabled(true);
        timer.SetInterval(20);
    }).join();
    QCOMPARE(warnings.lines(),
             QStringList{"TMMTimer: Timers can only be used with threads started with QThread"});
    QCOMPARE(service.liveEvents(), QList<UINT>{});

    // A thread with a loop, and the GUI thread, are told nothing.
    Worker worker;
    worker.run([] { TMMTimer timer(nullptr); });
    TMMTimer timer(nullptr);
    QCOMPARE(warnings.lines().size(), 1);
}

// A timer left running in a thread that has finished: its ticks queue up to the bound and no
// further, nothing calls the handler, and it can then be deleted from another thread.
void TestMMTimerThreads::finishedThreadHoldsABoundedQueue()
{
    ScriptedTimerService service;
    ScopedTimerService scope(service);
    WarningLog warnings;
    Worker worker;
    TMMTimer *timer = nullptr;
    std::atomic<int> calls{0};
    worker.run([&] {
        timer = new TMMTimer(nullptr);
        timer->SetOnTimer([&](QObject *) { ++calls; });
    });
    worker.stop();
    const UINT id = TMMTimerProbe::timerId(*timer);
    const HWND window = TMMTimerProbe::window(*timer);

    for (int i = 0; i < kPostedQueueLimit + 100; ++i)
        QVERIFY(service.fire(id));
    QCOMPARE(PostedMessageCount(window), kPostedQueueLimit);
    QCOMPARE(TMMTimerProbe::unhandledTicks(*timer), kPostedQueueLimit + 100);

    delete timer;
    QCOMPARE(calls.load(), 0);
    QCOMPARE(service.liveEvents(), QList<UINT>{});
    QCOMPARE(PostedMessageCount(window), -1);
    QCOMPARE(warnings.lines(), QStringList());
}

QTEST_GUILESS_MAIN(TestMMTimerThreads)
#include "tst_mmtimer_threads.moc"
