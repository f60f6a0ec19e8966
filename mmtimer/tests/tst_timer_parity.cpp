// mmtimer::Timer against QTimer: each scenario is written once, as a template over the timer
// type, and run on both; wherever QTimer's behaviour is deterministic the two must agree.
#include "TestSupport.h"

#include <platform/testing/Worker.h>

#include <mmtimer/Timer.h>

#include <QPointer>
#include <QRegularExpression>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

using namespace std::chrono_literals;
using mmtimer::testing::spin;
using mmtimer::testing::waitFor;

namespace {

using platform::testing::Worker;

// A slot of its own, for the string-based singleShot.
class Receiver : public QObject {
    Q_OBJECT
public:
    int calls = 0;
public slots:
    void onTimeout() { ++calls; }
};

namespace scenario {

template <class T> void construction()
{
    T timer;
    QVERIFY(!timer.isActive());
    QCOMPARE(timer.interval(), 0);
    QVERIFY(timer.intervalAsDuration() == 0ms);
    QVERIFY(!timer.isSingleShot());
    QCOMPARE(timer.timerId(), -1);
    QCOMPARE(timer.remainingTime(), -1);
    QCOMPARE(timer.property("interval").toInt(), 0);
    QCOMPARE(timer.property("singleShot").toBool(), false);
    QCOMPARE(timer.property("active").toBool(), false);
}

template <class T> void startStop()
{
    T timer;
    int timeouts = 0;
    QObject::connect(&timer, &T::timeout, [&] { ++timeouts; });
    timer.start(5);
    QVERIFY(timer.isActive());
    QCOMPARE(timer.interval(), 5);
    QVERIFY(timer.timerId() > 0);
    QVERIFY(waitFor([&] { return timeouts >= 3; }));
    QVERIFY(timer.isActive()); // repeating
    timer.stop();
    QVERIFY(!timer.isActive());
    QCOMPARE(timer.timerId(), -1);
    QCOMPARE(timer.remainingTime(), -1);
    const int atStop = timeouts;
    spin(50ms);
    QCOMPARE(timeouts, atStop);
}

// Inactive inside its one timeout, and never again.
template <class T> void singleShotRun()
{
    T timer;
    timer.setSingleShot(true);
    int timeouts = 0;
    bool activeInSlot = true;
    QObject::connect(&timer, &T::timeout, [&] {
        ++timeouts;
        activeInSlot = timer.isActive();
    });
    timer.start(5);
    QVERIFY(waitFor([&] { return timeouts >= 1; }));
    spin(50ms);
    QCOMPARE(timeouts, 1);
    QVERIFY(!activeInSlot);
    QVERIFY(!timer.isActive());
    QCOMPARE(timer.property("singleShot").toBool(), true);
}

// A running timer restarts with the new interval; a stopped one only stores it.
template <class T> void restartBySetInterval()
{
    T timer;
    timer.setTimerType(Qt::PreciseTimer); // a coarse QTimer may run 5 % long
    timer.setInterval(30);
    QVERIFY(!timer.isActive());
    timer.start(100000);
    timer.setInterval(40);
    QVERIFY(timer.isActive());
    QCOMPARE(timer.interval(), 40);
    QVERIFY(timer.remainingTime() <= 40);
    QVERIFY(timer.remainingTime() >= 0);
    QVERIFY(timer.setProperty("interval", 50));
    QCOMPARE(timer.interval(), 50);
    QVERIFY(timer.isActive());
}

template <class T> void remainingTime()
{
    T timer;
    timer.setTimerType(Qt::PreciseTimer); // a coarse QTimer may run 5 % long
    QCOMPARE(timer.remainingTime(), -1);
    timer.start(100000);
    const int remaining = timer.remainingTime();
    QVERIFY2(remaining > 0 && remaining <= 100000, qPrintable(QString::number(remaining)));
    QCOMPARE(timer.property("remainingTime").toInt() <= remaining, true);
}

template <class T> void timerIds()
{
    T a;
    T b;
    QCOMPARE(a.timerId(), -1);
    a.start(1000);
    b.start(1000);
    QVERIFY(a.timerId() > 0);
    QVERIFY(b.timerId() > 0);
    QVERIFY(a.timerId() != b.timerId());
    a.stop();
    QCOMPARE(a.timerId(), -1);
}

// callOnTimeout with a context: gone with the context; without: as long as the timer.
template <class T> void callOnTimeoutContext()
{
    T timer;
    int withContext = 0;
    int plain = 0;
    auto context = std::make_unique<QObject>();
    timer.callOnTimeout(context.get(), [&] { ++withContext; });
    timer.callOnTimeout([&] { ++plain; });
    Receiver receiver;
    timer.callOnTimeout(&receiver, &Receiver::onTimeout);
    context.reset();
    timer.start(5);
    QVERIFY(waitFor([&] { return plain >= 2; }));
    QCOMPARE(withContext, 0);
    QVERIFY(receiver.calls >= 1);
}

// The static one-shots: each called once; none when its context goes first.
template <class T> void staticSingleShot()
{
    int plain = 0;
    int withContext = 0;
    int contextGone = 0;
    QObject context;
    auto doomed = std::make_unique<QObject>();
    Receiver receiver;
    T::singleShot(5, [&] { ++plain; });
    T::singleShot(5, &context, [&] { ++withContext; });
    T::singleShot(std::chrono::milliseconds(5), doomed.get(), [&] { ++contextGone; });
    T::singleShot(5, &receiver, SLOT(onTimeout()));
    doomed.reset();
    QVERIFY(waitFor([&] { return plain >= 1 && withContext >= 1 && receiver.calls >= 1; }));
    spin(50ms);
    QCOMPARE(plain, 1);
    QCOMPARE(withContext, 1);
    QCOMPARE(receiver.calls, 1);
    QCOMPARE(contextGone, 0);
}

// From another thread: a warning, and no timer runs. (QTimer then reads active with the
// identifier 0; mmtimer::Timer reads inactive, as nothing started.)
template <class T> void startFromForeignThread()
{
    T timer;
    timer.setInterval(5);
    int timeouts = 0;
    QObject::connect(&timer, &T::timeout, [&] { ++timeouts; });
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("another thread")));
    std::thread([&] { timer.start(); }).join();
    QVERIFY(timer.timerId() <= 0);
    spin(50ms);
    QCOMPARE(timeouts, 0);
}

// A running timer moved to a worker keeps running; its timeouts come there.
template <class T> void moveRunningToThread()
{
    Worker worker;
    auto *timer = new T;
    std::atomic<int> onWorker{0};
    std::atomic<int> elsewhere{0};
    timer->start(5);
    timer->moveToThread(worker.thread());
    // Connected there, so that ThreadSanitizer sees the slot's data handed over; the timer may
    // have fired on the worker before, unheard.
    worker.run([&] {
        QObject::connect(timer, &T::timeout, timer, [&] {
            ++(QThread::currentThread() == worker.thread() ? onWorker : elsewhere);
        });
    });
    QVERIFY(waitFor([&] { return onWorker >= 3; }));
    worker.run([&] {
        QVERIFY(timer->isActive());
        delete timer;
    });
    QCOMPARE(elsewhere.load(), 0);
}

// Made, started, stopped and deleted in a worker.
template <class T> void workerThread()
{
    Worker worker;
    T *timer = nullptr;
    std::atomic<int> onWorker{0};
    worker.run([&] {
        timer = new T;
        QObject::connect(timer, &T::timeout, timer, [&] {
            if (QThread::currentThread() == worker.thread())
                ++onWorker;
        });
        timer->start(5);
    });
    QVERIFY(waitFor([&] { return onWorker >= 3; }));
    worker.run([&] {
        timer->stop();
        delete timer;
    });
}

#if MMTIMER_HAS_BINDABLE
// The bindable properties (Qt 6's, as QTimer's are): a binding drives the interval until a plain
// write removes it; singleShot binds alike; active can be observed.
template <class T> void bindings()
{
    T timer;
    QProperty<int> source(20);
    timer.bindableInterval().setBinding([&] { return source.value(); });
    QCOMPARE(timer.interval(), 20);
    source = 25;
    QCOMPARE(timer.interval(), 25);
    timer.setInterval(30);
    source = 40;
    QCOMPARE(timer.interval(), 30);

    QProperty<bool> once(true);
    timer.bindableSingleShot().setBinding([&] { return once.value(); });
    QVERIFY(timer.isSingleShot());
    once = false;
    QVERIFY(!timer.isSingleShot());

    QProperty<bool> active;
    active.setBinding(timer.bindableActive().makeBinding());
    QVERIFY(!active.value());
    timer.start();
    QVERIFY(active.value());
    timer.stop();
    QVERIFY(!active.value());
}
#endif

} // namespace scenario

} // namespace

class TestTimerParity : public QObject {
    Q_OBJECT

private:
    static void types()
    {
        QTest::addColumn<bool>("precise");
        QTest::newRow("QTimer") << false;
        QTest::newRow("mmtimer::Timer") << true;
    }
    template <void (*OnQTimer)(), void (*OnTimer)()> static void run()
    {
        QFETCH(bool, precise);
        precise ? OnTimer() : OnQTimer();
    }

#define MMTIMER_PARITY(name)                                                                       \
    void name##_data()                                                                             \
    {                                                                                              \
        types();                                                                                   \
    }                                                                                              \
    void name()                                                                                    \
    {                                                                                              \
        run<&scenario::name<QTimer>, &scenario::name<mmtimer::Timer>>();                           \
    }

private slots:
    MMTIMER_PARITY(construction)
    MMTIMER_PARITY(startStop)
    MMTIMER_PARITY(singleShotRun)
    MMTIMER_PARITY(restartBySetInterval)
    MMTIMER_PARITY(remainingTime)
    MMTIMER_PARITY(timerIds)
    MMTIMER_PARITY(callOnTimeoutContext)
    MMTIMER_PARITY(staticSingleShot)
    MMTIMER_PARITY(startFromForeignThread)
    MMTIMER_PARITY(moveRunningToThread)
    MMTIMER_PARITY(workerThread)
#if MMTIMER_HAS_BINDABLE
    MMTIMER_PARITY(bindings)
#endif
};

QTEST_GUILESS_MAIN(TestTimerParity)
#include "tst_timer_parity.moc"
