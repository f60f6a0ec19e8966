// How ticks reach OnTimer: on the creating thread, through the pending flag, one instance apart
// from another; and a short run on the real service.
#include "TestSupport.h"

#include <platform/TimerService_p.h>

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QPointer>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>

using namespace platform;
using platform::testing::ScriptedTimerService;
using namespace mmtimer::testing;

class TestMMTimerDelivery : public QObject {
    Q_OBJECT

private slots:
    void handlerRunsOnCreatingThread();
    void slowHandlerCalledOncePerTickAfterItsCall();
    void noHandlerDropsMessages();
    void raisingHandlerIsReportedAndCalledAgain();
    void errorReportsNeverNest();
    void twoInstancesKeepTheirOwnTicks();
    void tickIsNeverDeliveredLate();
    void otherMessagesNeverCallTheHandler();
    void destructionDiscardsQueuedTicks();
    void handlerMayDestroyItsTimer();
    void stopIsFinal_data();
    void stopIsFinal();
    void modalHandlerNestingIsCapped();
    void handlerRestartAbsorbsTicksOfItsCall();
    void realServiceHandlerRestartWaitsForANewTick();
    void realServiceDeliversAndBalances();
};

// The timer lives on a thread with an event loop of its own; ticks fired from a third thread
// reach the handler on the timer's thread.
void TestMMTimerDelivery::handlerRunsOnCreatingThread()
{
    ScriptedTimerService service;
    ScopedTimerService scope(service);
    std::atomic<UINT> id{0};
    std::atomic<int> calls{0};
    std::atomic<bool> onOwner{false};
    std::atomic<bool> done{false};
    std::thread owner([&] {
        QEventLoop loop;
        TMMTimer timer(nullptr);
        const std::thread::id self = std::this_thread::get_id();
        timer.SetOnTimer([&](QObject *) {
            onOwner = std::this_thread::get_id() == self;
            ++calls;
        });
        id = TMMTimerProbe::timerId(timer);
        while (!done)
            loop.processEvents(QEventLoop::AllEvents, 5);
    });
    while (id == 0)
        std::this_thread::yield();

    fireFromThread(service, id);
    QCOMPARE(waitForValue([&] { return calls.load(); }, 1), 1);
    QVERIFY(onOwner);
    done = true;
    owner.join();
    QVERIFY(service.liveEvents().isEmpty()); // destroyed on its own thread
}

// Ticks queued before a call, or fired while it runs, are absorbed by that one call.
void TestMMTimerDelivery::slowHandlerCalledOncePerTickAfterItsCall()
{
    ScriptedTimerService service;
    ScopedTimerService scope(service);
    TMMTimer timer(nullptr);
    const UINT id = TMMTimerProbe::timerId(timer);
    int calls = 0;
    int ticksDuringCall = 0;
    timer.SetOnTimer([&](QObject *) {
        ++calls;
        fireFromThread(service, id, std::exchange(ticksDuringCall, 0)); // the next call's only
    });

    fireFromThread(service, id, 5);
    QVERIFY(deliverPosted());
    QCOMPARE(calls, 1);

    ticksDuringCall = 3;
    fireFromThread(service, id);
    QVERIFY(deliverPosted());
    QCOMPARE(calls, 2);
    QVERIFY(!TMMTimerProbe::pending(timer));

    fireFromThread(service, id);
    QVERIFY(deliverPosted());
    QCOMPARE(calls, 3);
}

void TestMMTimerDelivery::noHandlerDropsMessages()
{
    ScriptedTimerService service;
    ScopedTimerService scope(service);
    TMMTimer timer(nullptr);
    const UINT id = TMMTimerProbe::timerId(timer);

    fireFromThread(service, id, 3);
    QVERIFY(deliverPosted());
    QCOMPARE(PostedMessageCount(), 0);
    QVERIFY(TMMTimerProbe::pending(timer)); // armed from the first tick on

    int calls = 0;
    timer.SetOnTimer([&](QObject *) { ++calls; });
    QVERIFY(deliverPosted());
    QCOMPARE(calls, 0); // the dropped messages are gone for good
    fireFromThread(service, id);
    QVERIFY(deliverPosted());
    QCOMPARE(calls, 1);
}

// The flag stays armed after a raise, so the next message calls the handler again even though
// no tick fired in between.
void TestMMTimerDelivery::raisingHandlerIsReportedAndCalledAgain()
{
    ScriptedTimerService service;
    ScopedTimerService scope(service);
    ReportRecorder reports;
    TMMTimer timer(nullptr);
    int calls = 0;
    bool raise = true;
    timer.SetOnTimer([&](QObject *sender) {
        QCOMPARE(sender, &timer);
        ++calls;
        if (raise)
            throw EMMTimerNoCanDo("handler failed");
    });

    fireFromThread(service, TMMTimerProbe::timerId(timer));
    PostMessageA(TMMTimerProbe::window(timer), WM_MMTIMER, 0, 0); // no tick behind it
    QVERIFY(deliverPosted());
    QCOMPARE(calls, 2);
    QCOMPARE(reports.reports.size(), 2);
    QCOMPARE(reports.reports[0].className, QStringLiteral("EMMTimerNoCanDo"));
    QCOMPARE(reports.reports[0].message, QStringLiteral("handler failed"));
    QCOMPARE(reports.reports[0].sender, &timer);
    QVERIFY(TMMTimerProbe::pending(timer));

    raise = false;
    PostMessageA(TMMTimerProbe::window(timer), WM_MMTIMER, 0, 0);
    QVERIFY(deliverPosted());
    QCOMPARE(calls, 3);
    QVERIFY(!TMMTimerProbe::pending(timer));
    QCOMPARE(reports.reports.size(), 2);
}

// The report's own event loop delivers further ticks; they must not open a report inside it.
void TestMMTimerDelivery::errorReportsNeverNest()
{
    ScriptedTimerService service;
    ScopedTimerService scope(service);
    ReportRecorder reports;
    TMMTimer timer(nullptr);
    const UINT id = TMMTimerProbe::timerId(timer);
    int calls = 0;
    timer.SetOnTimer([&](QObject *) {
        ++calls;
        throw std::runtime_error("every tick fails");
    });
    bool loopRunning = false;
    reports.whileOpen = [&] {
        if (loopRunning)
            return; // a nested report: recorded, but not allowed to recurse further here
        loopRunning = true;
        for (int i = 0; i < 50; ++i) {
            fireFromThread(service, id);
            QVERIFY(deliverPosted(1)); // the tick whose report this is is still being delivered
        }
        loopRunning = false;
    };

    fireFromThread(service, id);
    QVERIFY(deliverPosted());
    QCOMPARE(reports.maxDepth, 1);
    QCOMPARE(calls, 1);
    QCOMPARE(reports.reports.size(), 1);
    QCOMPARE(reports.reports[0].message, QStringLiteral("every tick fails"));

    // Once the report is closed, the next tick reaches the handler again.
    reports.whileOpen = nullptr;
    fireFromThread(service, id);
    QVERIFY(deliverPosted());
    QCOMPARE(calls, 2);
    QCOMPARE(reports.reports.size(), 2);
}

void TestMMTimerDelivery::twoInstancesKeepTheirOwnTicks()
{
    ScriptedTimerService service;
    ScopedTimerService scope(service);
    TMMTimer a(nullptr);
    TMMTimer b(nullptr);
    int callsA = 0;
    int callsB = 0;
    a.SetOnTimer([&](QObject *sender) {
        QCOMPARE(sender, &a);
        ++callsA;
    });
    b.SetOnTimer([&](QObject *sender) {
        QCOMPARE(sender, &b);
        ++callsB;
    });
    const UINT idA = TMMTimerProbe::timerId(a);
    const UINT idB = TMMTimerProbe::timerId(b);

    // A completed call of one must not disarm the other's queued tick, in either order.
    fireFromThread(service, idA);
    fireFromThread(service, idB);
    QVERIFY(deliverPosted());
    QCOMPARE(callsA, 1);
    QCOMPARE(callsB, 1);
    fireFromThread(service, idB);
    fireFromThread(service, idA);
    QVERIFY(deliverPosted());
    QCOMPARE(callsA, 2);
    QCOMPARE(callsB, 2);

    // A tick of one never arms the other.
    fireFromThread(service, idA, 3);
    QVERIFY(deliverPosted());
    QCOMPARE(callsA, 3);
    QCOMPARE(callsB, 2);
    QVERIFY(!TMMTimerProbe::pending(b));
}

// The moment a tick's message is visible in the queue its flag must already be set: handled
// at once, it calls the handler instead of being dropped until the next tick, a period late.
void TestMMTimerDelivery::tickIsNeverDeliveredLate()
{
    ScriptedTimerService service;
    ScopedTimerService scope(service);
    TMMTimer timer(nullptr);
    const UINT id = TMMTimerProbe::timerId(timer);
    int calls = 0;
    timer.SetOnTimer([&](QObject *) { ++calls; });

    constexpr int kTicks = 1000;
    std::atomic<int> go{0};
    std::atomic<int> fired{0};
    std::thread ticker([&] {
        for (int i = 1; i <= kTicks; ++i) {
            while (go.load() < i)
                std::this_thread::yield();
            service.fire(id);
            fired = i;
        }
    });
    int flagLate = 0;
    int deliveredLate = 0;
    bool delivered = true;
    for (int i = 1; i <= kTicks; ++i) {
        go.store(i);
        while (PostedMessageCount() == 0 && fired.load() < i)
            ; // catch the message the instant it is queued
        flagLate += TMMTimerProbe::pending(timer) && PostedMessageCount() > 0 ? 0 : 1;
        if (!(delivered = deliverPosted())) {
            go.store(kTicks); // lets the ticker end, so the test fails rather than hangs
            break;
        }
        deliveredLate += calls == i ? 0 : 1;
        calls = i;
    }
    ticker.join();
    QVERIFY(delivered);
    QCOMPARE(flagLate, 0);
    QCOMPARE(deliveredLate, 0);
}

void TestMMTimerDelivery::otherMessagesNeverCallTheHandler()
{
    ScriptedTimerService service;
    ScopedTimerService scope(service);
    TMMTimer timer(nullptr);
    fireFromThread(service, TMMTimerProbe::timerId(timer)); // arms the flag; dropped unhandled
    QVERIFY(deliverPosted());
    int calls = 0;
    timer.SetOnTimer([&](QObject *) { ++calls; });
    service.takeCalls();

    QVERIFY(PostMessageA(TMMTimerProbe::window(timer), WM_MMTIMER + 1, 0, 0));
    QVERIFY(PostMessageA(TMMTimerProbe::window(timer), WM_USER, 1, 2));
    QVERIFY(deliverPosted());
    QCOMPARE(calls, 0);
    QVERIFY(TMMTimerProbe::pending(timer));
    // Even the timer's own message calls nothing without a tick behind it: the dropped tick
    // is gone from the count.
    QVERIFY(PostMessageA(TMMTimerProbe::window(timer), WM_MMTIMER, 0, 0));
    QVERIFY(deliverPosted());
    QCOMPARE(calls, 0);
    fireFromThread(service, TMMTimerProbe::timerId(timer));
    QVERIFY(deliverPosted());
    QCOMPARE(calls, 1);
    QCOMPARE(service.calls(), QStringList());
}

void TestMMTimerDelivery::destructionDiscardsQueuedTicks()
{
    ScriptedTimerService service;
    ScopedTimerService scope(service);
    int calls = 0;
    auto timer = std::make_unique<TMMTimer>(nullptr);
    timer->SetOnTimer([&](QObject *) { ++calls; });
    fireFromThread(service, TMMTimerProbe::timerId(*timer), 3);
    QCOMPARE(PostedMessageCount(), 3);

    timer.reset();
    QCOMPARE(PostedMessageCount(), 0);
    QVERIFY(deliverPosted());
    QCOMPARE(calls, 0);
}

void TestMMTimerDelivery::handlerMayDestroyItsTimer()
{
    ScriptedTimerService service;
    ScopedTimerService scope(service);
    QObject owner;
    QPointer<TMMTimer> timer = new TMMTimer(&owner);
    int calls = 0;
    timer->SetOnTimer([&](QObject *sender) {
        ++calls;
        delete sender;
    });
    const UINT id = TMMTimerProbe::timerId(*timer);
    const HWND window = TMMTimerProbe::window(*timer);
    fireFromThread(service, id);
    QVERIFY(PostMessageA(window, WM_MMTIMER, 0, 0));

    QVERIFY(deliverPosted());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(calls, 1);
    QVERIFY(timer.isNull());
    QVERIFY(owner.children().isEmpty());
    QVERIFY(service.liveEvents().isEmpty());
    QVERIFY(!PostMessageA(window, WM_MMTIMER, 0, 0));
}

// Ticks of the running event are queued, as when the event loop is busy elsewhere, and then a
// writer stops or restarts the timer. Once the writer has returned, those queued ticks must not
// reach the handler; after a restart, one tick of the new event calls it once. A stop that
// raises leaves the timer enabled, and drops the queued ticks only when the service did kill
// the event: after a kill that found no event or was refused they still call the handler (once,
// through the pending flag), after a kill whose timeEndPeriod was refused they do not.
void TestMMTimerDelivery::stopIsFinal_data()
{
    QTest::addColumn<int>("writer");    // 0 SetEnabled(false), 1 SetInterval(0), 2 a restart
    QTest::addColumn<int>("failingOp"); // -1: every call succeeds
    QTest::addColumn<uint>("result");   // what the failing call returns
    QTest::addColumn<int>("callsAfterWriter");

    const int kill = ScriptedTimerService::KillEvent;
    const int end = ScriptedTimerService::EndPeriod;
    QTest::newRow("SetEnabled(false)") << 0 << -1 << 0u << 0;
    QTest::newRow("SetInterval(0)") << 1 << -1 << 0u << 0;
    QTest::newRow("restart by SetInterval") << 2 << -1 << 0u << 0;
    QTest::newRow("failed SetEnabled(false): no such event")
        << 0 << kill << uint(MMSYSERR_INVALPARAM) << 1;
    QTest::newRow("failed restart: no such event") << 2 << kill << uint(MMSYSERR_INVALPARAM) << 1;
    QTest::newRow("failed SetEnabled(false): kill refused")
        << 0 << kill << uint(TIMERR_NOCANDO) << 1;
    QTest::newRow("failed SetEnabled(false): killed, end refused")
        << 0 << end << uint(TIMERR_NOCANDO) << 0;
    QTest::newRow("failed restart: killed, end refused") << 2 << end << uint(TIMERR_NOCANDO) << 0;
}

void TestMMTimerDelivery::stopIsFinal()
{
    QFETCH(int, writer);
    QFETCH(int, failingOp);
    QFETCH(uint, result);
    QFETCH(int, callsAfterWriter);
    const bool fails = failingOp >= 0;

    ScriptedTimerService service;
    ScopedTimerService scope(service);
    ReportRecorder reports;
    TMMTimer timer(nullptr);
    int calls = 0;
    timer.SetOnTimer([&](QObject *) { ++calls; });
    const UINT oldId = TMMTimerProbe::timerId(timer);
    fireFromThread(service, oldId, 3);
    QCOMPARE(PostedMessageCount(), 3);

    if (fails)
        service.script(static_cast<ScriptedTimerService::Op>(failingOp), result);
    try {
        stopBy(timer, static_cast<StopWriter>(writer));
        QVERIFY(!fails);
    } catch (const EMMTimerInvalidParam &) {
        QVERIFY(fails);
    }
    QCOMPARE(timer.Enabled(), fails || writer != 0);
    QVERIFY(deliverPosted());
    QCOMPARE(calls, callsAfterWriter);
    QCOMPARE(reports.reports.size(), 0);

    if (writer == 2 && !fails) {
        const UINT newId = TMMTimerProbe::timerId(timer);
        QVERIFY(newId != oldId);
        fireFromThread(service, newId);
        QVERIFY(deliverPosted());
        QCOMPARE(calls, 1);
    }
}

// A handler that runs an event loop of its own on every tick is entered again by the next tick,
// but never more than MaxNesting deep; ticks at that depth are absorbed, and once the calls
// unwind the next tick reaches the handler again.
void TestMMTimerDelivery::modalHandlerNestingIsCapped()
{
    ScriptedTimerService service;
    ScopedTimerService scope(service);
    TMMTimer timer(nullptr);
    const UINT id = TMMTimerProbe::timerId(timer);
    int depth = 0;
    int maxDepth = 0;
    int calls = 0;
    int absorbedAtCap = 0;
    timer.SetOnTimer([&](QObject *) {
        ++calls;
        maxDepth = std::max(maxDepth, ++depth);
        // The "dialog": its loop delivers a few more ticks while it is open.
        for (int i = 0; i < 3; ++i) {
            const int before = calls;
            fireFromThread(service, id);
            QVERIFY(deliverPosted(depth));
            if (depth == TMMTimer::MaxNesting && calls == before)
                ++absorbedAtCap;
        }
        --depth;
    });

    fireFromThread(service, id);
    QVERIFY(deliverPosted());
    QCOMPARE(maxDepth, TMMTimer::MaxNesting);
    QVERIFY(absorbedAtCap > 0);
    QCOMPARE(depth, 0);

    const int before = calls;
    timer.SetOnTimer([&](QObject *) { ++calls; });
    fireFromThread(service, id);
    QVERIFY(deliverPosted());
    QCOMPARE(calls, before + 1);
}

// A handler that restarts its own timer (Interval written in OnTimer) clears the flag when it
// returns like any other: a tick the new event fired during the call is absorbed by it, and
// only a tick after the call calls again.
void TestMMTimerDelivery::handlerRestartAbsorbsTicksOfItsCall()
{
    ScriptedTimerService service;
    ScopedTimerService scope(service);
    TMMTimer timer(nullptr);
    int calls = 0;
    timer.SetOnTimer([&](QObject *) {
        if (++calls > 1)
            return;
        timer.SetInterval(timer.Interval() + 1);
        fireFromThread(service, TMMTimerProbe::timerId(timer)); // the new event, mid-call
    });

    fireFromThread(service, TMMTimerProbe::timerId(timer));
    QVERIFY(deliverPosted());
    QCOMPARE(calls, 1);
    QVERIFY(!TMMTimerProbe::pending(timer));

    fireFromThread(service, TMMTimerProbe::timerId(timer));
    QVERIFY(deliverPosted());
    QCOMPARE(calls, 2);
}

// The same on the real service, by counts: the handler restarts its timer and works until the
// new event has fired; the call after it comes for a tick fired after it returned, never for
// the one it absorbed.
void TestMMTimerDelivery::realServiceHandlerRestartWaitsForANewTick()
{
    CheckingTimerService service;
    ScopedTimerService scope(service);
    TMMTimer timer(nullptr);
    int calls = 0;
    int firedAtReturn = -1; // of the new event, when the restarting call returned
    int firedAtSecondCall = -1;
    bool waited = true;
    timer.SetOnTimer([&](QObject *) {
        ++calls;
        const CheckingTimerService::Event *now = service.event(TMMTimerProbe::timerId(timer));
        if (calls == 2)
            firedAtSecondCall = now ? now->fired.load() : -1;
        if (calls != 1)
            return;
        // Long enough that no second tick of the new event falls between the count read
        // below and the flag's clearing, however loaded the machine.
        timer.SetInterval(300);
        // The work: no event loop of its own (that would nest), until the new event's tick
        // has armed the flag.
        const QDeadlineTimer bound(kWaitMs);
        while (!TMMTimerProbe::pending(timer) && !bound.hasExpired())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        waited = TMMTimerProbe::pending(timer);
        const CheckingTimerService::Event *made = service.event(TMMTimerProbe::timerId(timer));
        firedAtReturn = made ? made->fired.load() : -1;
    });
    timer.SetInterval(5);
    QVERIFY(waitFor([&] { return calls >= 2; }));
    QVERIFY(waited);
    QVERIFY(firedAtReturn >= 1);
    QVERIFY2(firedAtSecondCall > firedAtReturn,
             qPrintable(QStringLiteral("second call at %1 ticks of the new event, %2 at return")
                            .arg(firedAtSecondCall)
                            .arg(firedAtReturn)));
}

// Counts only: the machine is shared, so no bound on when a tick arrives.
void TestMMTimerDelivery::realServiceDeliversAndBalances()
{
    const TimerServiceStats before = timerServiceStats();
    int calls = 0;
    {
        TMMTimer timer(nullptr);
        timer.SetOnTimer([&](QObject *) { ++calls; });
        timer.SetInterval(5);
        QCOMPARE(timerServiceStats().raisedPeriods, before.raisedPeriods + 1);
        QVERIFY(waitFor([&] { return calls >= 10; }));

        timer.SetEnabled(false);
        QCOMPARE(timerServiceStats().raisedPeriods, before.raisedPeriods);
        QCOMPARE(timerServiceStats().activeEvents, before.activeEvents);
        // A tick that fired before the stop may still be queued; it must not call any more.
        const int atStop = calls;
        QVERIFY(deliverPosted());
        QCOMPARE(calls, atStop);

        timer.SetEnabled(true);
        timer.SetInterval(3);
        QCOMPARE(timerServiceStats().raisedPeriods, before.raisedPeriods + 1);
        QCOMPARE(timerServiceStats().activeEvents, before.activeEvents + 1);
    }
    QCOMPARE(timerServiceStats().raisedPeriods, before.raisedPeriods);
    QCOMPARE(timerServiceStats().activeEvents, before.activeEvents);
}

QTEST_GUILESS_MAIN(TestMMTimerDelivery)
#include "tst_mmtimer_delivery.moc"
