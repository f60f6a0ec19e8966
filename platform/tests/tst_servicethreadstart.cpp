// The real timer service when its thread cannot be started: every call that needs the thread
// fails with its described result, leaves nothing behind, and works once a thread can start.
// A process of its own, as the thread starts once per process: the slots run in the order
// declared, the failing ones before any event has started it. Internal (test).
#include <platform/TimerService_p.h>
#include <platform/os/ServiceThread_p.h>
#include <platform/testing/Wait.h>

#include <QTest>

#include <atomic>
#include <chrono>
#include <string_view>

using namespace platform;

namespace {

void countTick(UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR)
{
    reinterpret_cast<std::atomic<int> *>(user)->fetch_add(1);
}

// Each way of making an event, with arguments it accepts.
using MakeEvent = UINT (*)();

UINT bySetEvent()
{
    return timeSetEvent(1, 1, countTick, 0, TIME_PERIODIC);
}

UINT bySetEventLead()
{
    return timeSetEventLead(2, 1, countTick, 0, TIME_PERIODIC, std::chrono::microseconds(500));
}

UINT bySetEventNs()
{
    return timeSetEventNs(kPeriodFloor, std::chrono::steady_clock::now(), countTick, 0,
                          std::chrono::nanoseconds(0));
}

UINT byTheSeam()
{
    return currentTimerService().timeSetEvent(1, 1, countTick, 0, TIME_PERIODIC);
}

// Nothing of the service exists yet: no event, no thread (its slack reads 0 until it runs).
bool serviceUntouched()
{
    const TimerServiceStats stats = timerServiceStats();
    return stats.activeEvents == 0 && stats.callbacks == 0 && stats.currentSlackNs == 0;
}

} // namespace

Q_DECLARE_METATYPE(MakeEvent)

class TestServiceThreadStart : public QObject {
    Q_OBJECT

private slots:
    void eventIsNotMadeWithoutAThread_data();
    void eventIsNotMadeWithoutAThread();
    void priorityIsRefusedWithoutAThread();
    void theFirstStartThatWorksMakesTheFirstEvent();
};

void TestServiceThreadStart::eventIsNotMadeWithoutAThread_data()
{
    QTest::addColumn<MakeEvent>("make");
    QTest::newRow("timeSetEvent") << &bySetEvent;
    QTest::newRow("timeSetEventLead") << &bySetEventLead;
    QTest::newRow("timeSetEventNs") << &bySetEventNs;
    QTest::newRow("the seam") << &byTheSeam;
}

void TestServiceThreadStart::eventIsNotMadeWithoutAThread()
{
    QFETCH(MakeEvent, make);
    QVERIFY(serviceUntouched());
    {
        os::ScopedThreadStartFailure failing;
        QCOMPARE(make(), 0u);
        QCOMPARE(make(), 0u); // and again: a failed start is not remembered as a started thread
    }
    QVERIFY(serviceUntouched());
    QCOMPARE(timeKillEvent(1), MMSYSERR_INVALPARAM); // no event took the first identifier
}

void TestServiceThreadStart::priorityIsRefusedWithoutAThread()
{
    os::ScopedThreadStartFailure failing;
    // Within range, so only the missing thread refuses them.
    QCOMPARE(timeSetServicePriority(0), false);
    QCOMPARE(timeSetServicePriority(1), false);
    QVERIFY(serviceUntouched());
}

// The failed calls used up no identifier and left the service able to start its thread.
void TestServiceThreadStart::theFirstStartThatWorksMakesTheFirstEvent()
{
    QVERIFY(serviceUntouched());
    std::atomic<int> ticks{0};
    const UINT id =
        timeSetEvent(1, 1, countTick, reinterpret_cast<DWORD_PTR>(&ticks), TIME_PERIODIC);
    QCOMPARE(id, 1u);
    QVERIFY(platform::testing::waitFor([&] { return ticks.load() >= 3; }));
    QVERIFY(timeSetServicePriority(0));
    QCOMPARE(timerServiceStats().activeEvents, 1);
    // The thread has set its slack, which only the high-resolution waitable timer of Windows
    // reads as 0: it has none to set.
    QVERIFY(timerServiceStats().currentSlackNs != 0 ||
            std::string_view(timerServiceStats().sleepMethod) == "high-resolution waitable timer");
    QCOMPARE(timeKillEvent(id), TIMERR_NOERROR);
    QCOMPARE(timerServiceStats().activeEvents, 0);
}

QTEST_GUILESS_MAIN(TestServiceThreadStart)
#include "tst_servicethreadstart.moc"
