// TMMTimer's Lead: what reaches the service, the wait for the due time on the GUI thread, and
// on the real service that no handler call comes before the due time of a tick it stands for.
// Real-clock checks assert order and counts, never durations.
#include "TestSupport.h"

#include <QSignalSpy>
#include <QTest>

#include <mutex>
#include <thread>
#include <vector>

using namespace platform;
using platform::testing::ScriptedTimerService;
using namespace mmtimer::testing;

namespace {

std::int64_t nowNs()
{
    return std::chrono::nanoseconds(Clock::now().time_since_epoch()).count();
}

} // namespace

class TestMMTimerLead : public QObject {
    Q_OBJECT

private slots:
    void leadReachesTheService_data();
    void leadReachesTheService();
    void handlerWaitsForTheDueTime();
    void bogusDueTimeCannotHoldTheThread();
    void stopIsFinalWithLead_data();
    void stopIsFinalWithLead();
    void realServiceNeverEarly_data();
    void realServiceNeverEarly();
};

// Each row: a timer at Interval, running or stopped, gets Lead written; the calls the service
// saw, what Lead reads back and whether LeadChanged was emitted.
void TestMMTimerLead::leadReachesTheService_data()
{
    QTest::addColumn<uint>("interval");
    QTest::addColumn<bool>("running");
    QTest::addColumn<uint>("initialLead");
    QTest::addColumn<uint>("lead");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<uint>("readBack");
    QTest::addColumn<bool>("notified");

    QTest::newRow("stopped: only stored")
        << 100u << false << 0u << 250u << QStringList{} << 250u << true;
    QTest::newRow("running: restarts with the lead")
        << 100u << true << 0u << 250u
        << QStringList{"timeKillEvent({id})", "timeEndPeriod(100)", "timeGetDevCaps",
                       "timeBeginPeriod(100)", "timeSetEventLead(100,100,1,250)"}
        << 250u << true;
    QTest::newRow("running at 1 ms: half the period in effect")
        << 1u << true << 0u << 800u
        << QStringList{"timeKillEvent({id})", "timeEndPeriod(1)", "timeGetDevCaps",
                       "timeBeginPeriod(1)", "timeSetEventLead(1,1,1,500)"}
        << 800u << true;
    QTest::newRow("beyond the maximum: clamped")
        << 100u << true << 0u << 5000u
        << QStringList{"timeKillEvent({id})", "timeEndPeriod(100)", "timeGetDevCaps",
                       "timeBeginPeriod(100)", "timeSetEventLead(100,100,1,1000)"}
        << 1000u << true;
    QTest::newRow("back to 0: an event on time")
        << 100u << true << 300u << 0u
        << QStringList{"timeKillEvent({id})", "timeEndPeriod(100)", "timeGetDevCaps",
                       "timeBeginPeriod(100)", "timeSetEvent(100,100,1)"}
        << 0u << true;
    QTest::newRow("same value while running: nothing")
        << 100u << true << 300u << 300u << QStringList{} << 300u << false;
    QTest::newRow("clamped to the same value: nothing")
        << 100u << true << 1000u << 1500u << QStringList{} << 1000u << false;
}

void TestMMTimerLead::leadReachesTheService()
{
    QFETCH(uint, interval);
    QFETCH(bool, running);
    QFETCH(uint, initialLead);
    QFETCH(uint, lead);
    QFETCH(QStringList, calls);
    QFETCH(uint, readBack);
    QFETCH(bool, notified);
    ScriptedTimerService service;
    ScopedTimerService scope(service);
    TMMTimer timer(nullptr);
    timer.SetEnabled(false);
    timer.SetInterval(interval);
    timer.SetLead(initialLead);
    timer.SetEnabled(running);
    const Cardinal id = TMMTimerProbe::timerId(timer);
    service.takeCalls();
    QSignalSpy changed(&timer, &TMMTimer::LeadChanged);

    timer.SetLead(lead);

    calls.replaceInStrings(QStringLiteral("{id}"), QString::number(id));
    QCOMPARE(service.takeCalls(), calls);
    QCOMPARE(timer.Lead(), readBack);
    QCOMPARE(timer.Enabled(), running);
    QCOMPARE(changed.count(), notified ? 1 : 0);
    if (!running) {
        timer.SetEnabled(true);
        QVERIFY(service.calls().contains(
            QStringLiteral("timeSetEventLead(%1,%1,1,%2)").arg(interval).arg(readBack)));
    }
}

// A tick handed over early is held until its due time: the handler never starts before it.
void TestMMTimerLead::handlerWaitsForTheDueTime()
{
    ScriptedTimerService service;
    ScopedTimerService scope(service);
    TMMTimer timer(nullptr);
    timer.SetInterval(100);
    timer.SetLead(1000);
    std::vector<std::int64_t> starts;
    timer.SetOnTimer([&](QObject *) { starts.push_back(nowNs()); });
    const UINT id = TMMTimerProbe::timerId(timer);

    std::vector<std::int64_t> dues;
    for (int i = 0; i < 20; ++i) {
        dues.push_back(nowNs() + 900'000);
        std::thread([&] { service.fire(id, dues.back()); }).join();
        QVERIFY(deliverPosted());
        QCOMPARE(starts.size(), dues.size());
        QVERIFY2(starts.back() >= dues.back(),
                 qPrintable(QStringLiteral("call %1 started %2 ns early")
                                .arg(i)
                                .arg(dues.back() - starts.back())));
    }
}

// The wait is bounded by the lead, whatever due time the record names: a tick that names one
// far ahead still calls the handler, and later ticks go on calling it.
void TestMMTimerLead::bogusDueTimeCannotHoldTheThread()
{
    ScriptedTimerService service;
    ScopedTimerService scope(service);
    TMMTimer timer(nullptr);
    timer.SetInterval(100);
    timer.SetLead(1000);
    int calls = 0;
    timer.SetOnTimer([&](QObject *) { ++calls; });
    const UINT id = TMMTimerProbe::timerId(timer);
    const std::int64_t hourAhead = nowNs() + std::int64_t(3600) * 1'000'000'000;
    std::thread([&] { service.fire(id, hourAhead); }).join();
    QVERIFY(deliverPosted());
    QCOMPARE(calls, 1);
    fireFromThread(service, id);
    QVERIFY(deliverPosted());
    QCOMPARE(calls, 2);
}

void TestMMTimerLead::stopIsFinalWithLead_data()
{
    QTest::addColumn<StopWriter>("writer");
    QTest::newRow("Enabled := False") << StopWriter::Disable;
    QTest::newRow("Interval := 0") << StopWriter::ZeroInterval;
    QTest::newRow("restart") << StopWriter::Restart;
}

// The lead changes when a tick is handed over, not which ticks count: ticks queued before a
// stop still call nothing after it.
void TestMMTimerLead::stopIsFinalWithLead()
{
    QFETCH(StopWriter, writer);
    ScriptedTimerService service;
    ScopedTimerService scope(service);
    TMMTimer timer(nullptr);
    timer.SetInterval(100);
    timer.SetLead(500);
    int calls = 0;
    timer.SetOnTimer([&](QObject *) { ++calls; });
    const UINT id = TMMTimerProbe::timerId(timer);
    std::thread([&] {
        for (int i = 0; i < 3; ++i)
            service.fire(id, nowNs());
    }).join();
    stopBy(timer, writer);
    QVERIFY(deliverPosted());
    QCOMPARE(calls, 0);
    QCOMPARE(TMMTimerProbe::unhandledTicks(timer), 0);
}

void TestMMTimerLead::realServiceNeverEarly_data()
{
    QTest::addColumn<uint>("interval");
    QTest::addColumn<uint>("lead");
    QTest::newRow("1 ms, 300 us early") << 1u << 300u;
    QTest::newRow("2 ms, 1000 us early") << 2u << 1000u;
}

// On the real service: every call starts at or after the due time of the latest tick it stands
// for, and the event is made with the lead in effect.
void TestMMTimerLead::realServiceNeverEarly()
{
    QFETCH(uint, interval);
    QFETCH(uint, lead);
    CheckingTimerService service;
    std::mutex mutex;
    std::vector<std::int64_t> dues; // by tick index, written on the service thread
    service.setObserver([&](CheckingTimerService::Event &e, int index, Clock::time_point) {
        std::lock_guard lock(mutex);
        if (dues.size() <= static_cast<std::size_t>(index))
            dues.resize(static_cast<std::size_t>(index) + 1);
        dues[static_cast<std::size_t>(index)] = e.lastDueNs.load(std::memory_order_relaxed);
    });
    ScopedTimerService scope(service);

    int calls = 0;
    int early = 0;
    std::int64_t taken = 0; // ticks the calls stood for
    {
        TMMTimer timer(nullptr);
        timer.SetEnabled(false);
        timer.SetInterval(interval);
        timer.SetLead(lead);
        timer.SetOnTimer([&](QObject *sender) {
            const std::int64_t now = nowNs();
            auto *self = static_cast<TMMTimer *>(sender);
            taken += self->Expirations();
            ++calls;
            std::lock_guard lock(mutex);
            QVERIFY(taken >= 1 && static_cast<std::size_t>(taken) <= dues.size());
            if (now < dues[static_cast<std::size_t>(taken - 1)])
                ++early;
        });
        timer.SetEnabled(true);
        QVERIFY(waitFor([&] { return calls >= 400; }));
        timer.SetEnabled(false);
        const CheckingTimerService::Event *event = service.events().back();
        QCOMPARE(event->lead, std::chrono::microseconds(std::min(lead, interval * 500)));
        // The stop discards what it leaves unhandled; no call stood for a tick never fired.
        QVERIFY(taken <= event->fired.load());
    }
    QCOMPARE(early, 0);
    QCOMPARE(service.lateCallbacks(), 0);
    expectServiceIdle();
}

QTEST_GUILESS_MAIN(TestMMTimerLead)
#include "tst_mmtimer_lead.moc"
