// The component as a Qt developer uses it: the timeout() signal, notifying properties, the
// std::chrono overloads and tick accounting with Expirations().
#include "TestSupport.h"

#include <QSignalSpy>
#include <QTest>

#include <chrono>
#include <random>
#include <stdexcept>
#include <thread>

using namespace platform;
using platform::testing::ScriptedTimerService;
using namespace mmtimer::testing;

class TestMMTimerQt : public QObject {
    Q_OBJECT

private slots:
    void timeoutHandlesTicks_data();
    void timeoutHandlesTicks();
    void raisingSlotIsReported();
    void propertiesNotifyRealChanges_data();
    void propertiesNotifyRealChanges();
    void failedWriteNotifiesNothing();
    void chronoOverloads_data();
    void chronoOverloads();
    void expirationsCountMergedTicks();
    void expirationsAddUpToTicksFired();
    void stopDiscardsUnhandledTicks();
};

// OnTimer alone, timeout() alone, or both (OnTimer first): each tick is handled once, and the
// pending flag makes one call of the pair stand for the ticks queued behind it.
void TestMMTimerQt::timeoutHandlesTicks_data()
{
    QTest::addColumn<bool>("withHandler");
    QTest::addColumn<bool>("withSlot");
    QTest::addColumn<QString>("calls");
    QTest::newRow("OnTimer only") << true << false << "H";
    QTest::newRow("timeout() only") << false << true << "S";
    QTest::newRow("both, OnTimer first") << true << true << "HS";
}

void TestMMTimerQt::timeoutHandlesTicks()
{
    QFETCH(bool, withHandler);
    QFETCH(bool, withSlot);
    QFETCH(QString, calls);

    ScriptedTimerService service;
    ScopedTimerService scope(service);
    TMMTimer timer(nullptr);
    QString seen;
    if (withHandler)
        timer.SetOnTimer([&](QObject *sender) {
            QCOMPARE(sender, &timer);
            seen += 'H';
        });
    if (withSlot)
        connect(&timer, &TMMTimer::timeout, this, [&] {
            QCOMPARE(sender(), &timer);
            seen += 'S';
        });

    fireFromThread(service, TMMTimerProbe::timerId(timer), 3);
    QVERIFY(deliverPosted());
    QCOMPARE(seen, calls);
    QVERIFY(!TMMTimerProbe::pending(timer));
}

// A slot that raises is reported with the timer as sender, as a raising OnTimer is, and the
// next tick reaches it again.
void TestMMTimerQt::raisingSlotIsReported()
{
    ScriptedTimerService service;
    ScopedTimerService scope(service);
    ReportRecorder reports;
    TMMTimer timer(nullptr);
    int calls = 0;
    connect(&timer, &TMMTimer::timeout, this, [&] {
        ++calls;
        throw std::runtime_error("slot failed");
    });

    fireFromThread(service, TMMTimerProbe::timerId(timer));
    QVERIFY(deliverPosted());
    fireFromThread(service, TMMTimerProbe::timerId(timer));
    QVERIFY(deliverPosted());
    QCOMPARE(calls, 2);
    QCOMPARE(reports.reports.size(), 2);
    QCOMPARE(reports.reports[0].message, QStringLiteral("slot failed"));
    QCOMPARE(reports.reports[0].sender, &timer);
}

// Each write from a known state, and the signals it must emit: only real changes, with the
// value that is stored afterwards (a start clamps into the service's range of 5 to 100).
void TestMMTimerQt::propertiesNotifyRealChanges_data()
{
    QTest::addColumn<bool>("startEnabled");
    QTest::addColumn<QString>("write");
    QTest::addColumn<QList<bool>>("enabledSignals");
    QTest::addColumn<QList<uint>>("intervalSignals");

    QTest::newRow("disable a running timer") << true << "Enabled=0" << QList<bool>{false}
                                             << QList<uint>{};
    QTest::newRow("disable a stopped timer") << false << "Enabled=0" << QList<bool>{}
                                             << QList<uint>{};
    QTest::newRow("enable a stopped timer") << false << "Enabled=1" << QList<bool>{true}
                                            << QList<uint>{};
    QTest::newRow("enable a running timer") << true << "Enabled=1" << QList<bool>{}
                                            << QList<uint>{};
    QTest::newRow("same interval") << true << "Interval=50" << QList<bool>{} << QList<uint>{};
    QTest::newRow("new interval, running") << true << "Interval=20" << QList<bool>{}
                                           << QList<uint>{20};
    QTest::newRow("new interval, stopped") << false << "Interval=20" << QList<bool>{}
                                           << QList<uint>{20};
    QTest::newRow("clamped up, running") << true << "Interval=1" << QList<bool>{}
                                         << QList<uint>{5};
    QTest::newRow("clamped down, running") << true << "Interval=500" << QList<bool>{}
                                           << QList<uint>{100};
    QTest::newRow("stored unclamped while stopped") << false << "Interval=1" << QList<bool>{}
                                                    << QList<uint>{1};
}

void TestMMTimerQt::propertiesNotifyRealChanges()
{
    QFETCH(bool, startEnabled);
    QFETCH(QString, write);
    QFETCH(QList<bool>, enabledSignals);
    QFETCH(QList<uint>, intervalSignals);

    ScriptedTimerService service;
    service.setCaps(5, 100);
    ScopedTimerService scope(service);
    TMMTimer timer(nullptr);
    timer.SetInterval(50);
    timer.SetEnabled(startEnabled);
    QSignalSpy enabled(&timer, &TMMTimer::EnabledChanged);
    QSignalSpy interval(&timer, &TMMTimer::IntervalChanged);

    const QStringList parts = write.split('=');
    if (parts[0] == QLatin1String("Enabled"))
        timer.SetEnabled(parts[1] == QLatin1String("1"));
    else
        timer.SetInterval(parts[1].toUInt());

    QList<bool> gotEnabled;
    for (const QList<QVariant> &args : enabled)
        gotEnabled.append(args.at(0).toBool());
    QList<uint> gotInterval;
    for (const QList<QVariant> &args : interval)
        gotInterval.append(args.at(0).toUInt());
    QCOMPARE(gotEnabled, enabledSignals);
    QCOMPARE(gotInterval, intervalSignals);
    if (!gotInterval.isEmpty())
        QCOMPARE(timer.Interval(), gotInterval.last());
}

// A write that raises changes nothing that was notified: no signal at all.
void TestMMTimerQt::failedWriteNotifiesNothing()
{
    ScriptedTimerService service;
    ScopedTimerService scope(service);
    TMMTimer timer(nullptr);
    timer.SetEnabled(false);
    QSignalSpy enabled(&timer, &TMMTimer::EnabledChanged);
    QSignalSpy interval(&timer, &TMMTimer::IntervalChanged);

    service.script(ScriptedTimerService::SetEvent, 0);
    QVERIFY_THROWS_EXCEPTION(EMMTimerInvalidID, timer.SetEnabled(true));
    timer.SetEnabled(true);
    QCOMPARE(enabled.size(), 1); // only the write that succeeded
    service.script(ScriptedTimerService::KillEvent, MMSYSERR_INVALPARAM);
    QVERIFY_THROWS_EXCEPTION(EMMTimerInvalidParam, timer.SetInterval(20));
    QCOMPARE(interval.size(), 0);
    QVERIFY(timer.Enabled());
}

void TestMMTimerQt::chronoOverloads_data()
{
    QTest::addColumn<qint64>("milliseconds");
    QTest::addColumn<uint>("stored");
    QTest::newRow("250 ms") << qint64(250) << 250u;
    QTest::newRow("zero") << qint64(0) << 0u;
    QTest::newRow("negative is zero") << qint64(-5) << 0u;
    QTest::newRow("beyond 32 bits is the largest")
        << qint64(1) + std::numeric_limits<Cardinal>::max() << std::numeric_limits<Cardinal>::max();
}

// Stored while stopped, so the value is the one written, unclamped.
void TestMMTimerQt::chronoOverloads()
{
    QFETCH(qint64, milliseconds);
    QFETCH(uint, stored);
    ScriptedTimerService service;
    ScopedTimerService scope(service);
    TMMTimer timer(nullptr);
    timer.SetEnabled(false);
    timer.SetInterval(std::chrono::milliseconds(milliseconds));
    QCOMPARE(timer.Interval(), stored);
    QCOMPARE(timer.IntervalAsDuration(), std::chrono::milliseconds(stored));
}

// Ticks queued before a call, and those fired while it runs, are counted: the call stands for
// the first, the next call for the second. Outside a call the count reads 0.
void TestMMTimerQt::expirationsCountMergedTicks()
{
    ScriptedTimerService service;
    ScopedTimerService scope(service);
    TMMTimer timer(nullptr);
    const UINT id = TMMTimerProbe::timerId(timer);
    QList<int> seen;
    int firedDuringCall = 0;
    timer.SetOnTimer([&](QObject *) {
        seen.append(timer.Expirations());
        fireFromThread(service, id, std::exchange(firedDuringCall, 0));
    });
    connect(&timer, &TMMTimer::timeout, this, [&] { seen.append(timer.Expirations()); });

    fireFromThread(service, id);
    QVERIFY(deliverPosted());
    fireFromThread(service, id, 4);
    QVERIFY(deliverPosted());
    firedDuringCall = 2;
    fireFromThread(service, id);
    QVERIFY(deliverPosted());
    fireFromThread(service, id);
    QVERIFY(deliverPosted());
    // OnTimer and the slot see the same count; the 2 fired during a call go to the next one.
    QCOMPARE(seen, (QList<int>{1, 1, 4, 4, 1, 1, 3, 3}));
    QCOMPARE(timer.Expirations(), 0);
}

// Random bursts, handlers that fire more ticks, a raising call now and then: the counts seen by
// the calls plus those not yet handled always equal the ticks fired.
void TestMMTimerQt::expirationsAddUpToTicksFired()
{
    ScriptedTimerService service;
    ScopedTimerService scope(service);
    ReportRecorder reports;
    TMMTimer timer(nullptr);
    const UINT id = TMMTimerProbe::timerId(timer);
    std::mt19937 rng(7);
    int fired = 0;
    long long seen = 0;
    timer.SetOnTimer([&](QObject *) {
        seen += timer.Expirations();
        const int more = std::uniform_int_distribution<int>(0, 2)(rng);
        fireFromThread(service, id, more);
        fired += more;
        if (std::uniform_int_distribution<int>(0, 9)(rng) == 0)
            throw std::runtime_error("now and then");
    });
    for (int round = 0; round < 500; ++round) {
        const int burst = std::uniform_int_distribution<int>(1, 5)(rng);
        fireFromThread(service, id, burst);
        fired += burst;
        QVERIFY(deliverPosted());
    }
    QVERIFY(!reports.reports.isEmpty());
    QCOMPARE(seen + TMMTimerProbe::unhandledTicks(timer), fired);
}

// Ticks left unhandled by a stop belong to the stopped event: the next run starts from none.
void TestMMTimerQt::stopDiscardsUnhandledTicks()
{
    ScriptedTimerService service;
    ScopedTimerService scope(service);
    TMMTimer timer(nullptr);
    QList<int> seen;
    timer.SetOnTimer([&](QObject *) { seen.append(timer.Expirations()); });
    fireFromThread(service, TMMTimerProbe::timerId(timer), 3);
    timer.SetEnabled(false);
    timer.SetEnabled(true);
    fireFromThread(service, TMMTimerProbe::timerId(timer));
    QVERIFY(deliverPosted());
    QCOMPARE(seen, QList<int>{1});
}

QTEST_GUILESS_MAIN(TestMMTimerQt)
#include "tst_mmtimer_qt.moc"
