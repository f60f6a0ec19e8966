// The component as a Qt developer uses it: the timeout() signal, notifying properties, the
// std::chrono overloads and tick accounting with Expirations().
#include "TestSupport.h"

#include <platform/testing/Verify.h>

#include <QSignalSpy>
#include <QTest>

#include <chrono>
#include <memory>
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
    void failedWriteNotifiesWhatItStored_data();
    void failedWriteNotifiesWhatItStored();
    void receiverMayDestroyTheTimer_data();
    void receiverMayDestroyTheTimer();
    void chronoOverloads_data();
    void chronoOverloads();
    void expirationsCountMergedTicks();
    void expirationsAddUpToTicksFired();
    void stopDiscardsUnhandledTicks();
    void droppedTicksAreDiscarded_data();
    void droppedTicksAreDiscarded();
    void nestedCallNeedsATickOfItsOwn_data();
    void nestedCallNeedsATickOfItsOwn();
};

namespace {

// "Enabled=1", "Interval=20", "Lead=200": one write, as test rows name it.
void writeProperty(TMMTimer &timer, const QString &write)
{
    const QStringList parts = write.split('=');
    if (parts[0] == QLatin1String("Enabled"))
        timer.SetEnabled(parts[1] == QLatin1String("1"));
    else if (parts[0] == QLatin1String("Interval"))
        timer.SetInterval(parts[1].toUInt());
    else if (parts[0] == QLatin1String("Lead"))
        timer.SetLead(parts[1].toUInt());
    else
        QFAIL(qPrintable("unknown write " + write));
}

template <class T> QList<T> firstArguments(const QSignalSpy &spy)
{
    QList<T> values;
    for (const QList<QVariant> &args : spy)
        values.append(args.at(0).template value<T>());
    return values;
}

} // namespace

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

    QTest::newRow("disable a running timer")
        << true << "Enabled=0" << QList<bool>{false} << QList<uint>{};
    QTest::newRow("disable a stopped timer")
        << false << "Enabled=0" << QList<bool>{} << QList<uint>{};
    QTest::newRow("enable a stopped timer")
        << false << "Enabled=1" << QList<bool>{true} << QList<uint>{};
    QTest::newRow("enable a running timer")
        << true << "Enabled=1" << QList<bool>{} << QList<uint>{};
    QTest::newRow("same interval") << true << "Interval=50" << QList<bool>{} << QList<uint>{};
    QTest::newRow("new interval, running")
        << true << "Interval=20" << QList<bool>{} << QList<uint>{20};
    QTest::newRow("new interval, stopped")
        << false << "Interval=20" << QList<bool>{} << QList<uint>{20};
    QTest::newRow("clamped up, running") << true << "Interval=1" << QList<bool>{} << QList<uint>{5};
    QTest::newRow("clamped down, running")
        << true << "Interval=500" << QList<bool>{} << QList<uint>{100};
    QTest::newRow("stored unclamped while stopped")
        << false << "Interval=1" << QList<bool>{} << QList<uint>{1};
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

    writeProperty(timer, write);

    const QList<bool> gotEnabled = firstArguments<bool>(enabled);
    const QList<uint> gotInterval = firstArguments<uint>(interval);
    QCOMPARE(gotEnabled, enabledSignals);
    QCOMPARE(gotInterval, intervalSignals);
    if (!gotInterval.isEmpty())
        QCOMPARE(timer.Interval(), gotInterval.last());
}

// A write that raises notifies exactly the stored values it changed before raising: a failed
// start or stop changes nothing, a failed restart keeps (and notifies) the new period or lead.
void TestMMTimerQt::failedWriteNotifiesWhatItStored_data()
{
    QTest::addColumn<bool>("startEnabled");
    QTest::addColumn<QString>("write");
    QTest::addColumn<int>("failingOp");
    QTest::addColumn<uint>("result");
    QTest::addColumn<QList<uint>>("intervalSignals");
    QTest::addColumn<QList<uint>>("leadSignals");
    QTest::addColumn<bool>("enabledAfter");

    using S = ScriptedTimerService;
    const QList<uint> none;
    QTest::newRow("start fails") << false << "Enabled=1" << int(S::SetEvent) << 0u << none << none
                                 << false;
    QTest::newRow("stop fails") << true << "Enabled=0" << int(S::KillEvent)
                                << uint(MMSYSERR_INVALPARAM) << none << none << true;
    QTest::newRow("restart fails to stop") << true << "Interval=20" << int(S::KillEvent)
                                           << uint(MMSYSERR_INVALPARAM) << none << none << true;
    QTest::newRow("restart fails to read caps")
        << true << "Interval=20" << int(S::GetDevCaps) << 1u << QList<uint>{20} << none << true;
    QTest::newRow("restart out of range")
        << true << "Interval=20" << int(S::BeginPeriod) << uint(TIMERR_NOCANDO) << QList<uint>{20}
        << none << true;
    QTest::newRow("restart fails to raise")
        << true << "Interval=20" << int(S::BeginPeriod) << 1u << QList<uint>{20} << none << true;
    QTest::newRow("restart fails to create")
        << true << "Interval=20" << int(S::SetEvent) << 0u << QList<uint>{20} << none << true;
    QTest::newRow("lead restart fails to create")
        << true << "Lead=200" << int(S::SetEvent) << 0u << none << QList<uint>{200} << true;
}

void TestMMTimerQt::failedWriteNotifiesWhatItStored()
{
    QFETCH(bool, startEnabled);
    QFETCH(QString, write);
    QFETCH(int, failingOp);
    QFETCH(uint, result);
    QFETCH(QList<uint>, intervalSignals);
    QFETCH(QList<uint>, leadSignals);
    QFETCH(bool, enabledAfter);

    ScriptedTimerService service;
    ScopedTimerService scope(service);
    TMMTimer timer(nullptr);
    timer.SetInterval(50);
    timer.SetEnabled(startEnabled);
    QSignalSpy enabled(&timer, &TMMTimer::EnabledChanged);
    QSignalSpy interval(&timer, &TMMTimer::IntervalChanged);
    QSignalSpy lead(&timer, &TMMTimer::LeadChanged);

    service.script(static_cast<ScriptedTimerService::Op>(failingOp), result);
    QVERIFY_THROWS_EXCEPTION(platform::Exception, writeProperty(timer, write));
    QCOMPARE(enabled.size(), 0);
    QCOMPARE(firstArguments<uint>(interval), intervalSignals);
    QCOMPARE(firstArguments<uint>(lead), leadSignals);
    // What was notified is what is stored, so a binding reads what the getters read.
    QCOMPARE(timer.Enabled(), enabledAfter);
    QCOMPARE(timer.Interval(), intervalSignals.isEmpty() ? 50u : intervalSignals.last());
    QCOMPARE(timer.Lead(), leadSignals.isEmpty() ? 0u : leadSignals.last());
}

// Rebuild-on-change: a receiver deletes the timer and makes a new one, which the allocator
// often places at the same address. The write (or tick) must touch nothing of the old timer
// after that signal, and the new one must hear nothing meant for the old. Run under
// AddressSanitizer, a touch is a heap-use-after-free.
void TestMMTimerQt::receiverMayDestroyTheTimer_data()
{
    QTest::addColumn<QString>("signal");
    QTest::addColumn<QString>("write");
    QTest::addColumn<bool>("raises");

    QTest::newRow("EnabledChanged, stop") << "EnabledChanged"
                                          << "Enabled=0" << false;
    QTest::newRow("EnabledChanged, start that clamps") << "EnabledChanged"
                                                       << "Enabled=1" << false;
    QTest::newRow("IntervalChanged, start that clamps") << "IntervalChanged"
                                                        << "Enabled=1" << false;
    QTest::newRow("IntervalChanged, restart") << "IntervalChanged"
                                              << "Interval=20" << false;
    QTest::newRow("IntervalChanged, failed restart") << "IntervalChanged"
                                                     << "Interval=20" << true;
    QTest::newRow("LeadChanged, restart") << "LeadChanged"
                                          << "Lead=200" << false;
    QTest::newRow("LeadChanged, failed restart") << "LeadChanged"
                                                 << "Lead=200" << true;
    QTest::newRow("timeout") << "timeout"
                             << "tick" << false;
}

void TestMMTimerQt::receiverMayDestroyTheTimer()
{
    QFETCH(QString, signal);
    QFETCH(QString, write);
    QFETCH(bool, raises);

    ScriptedTimerService service;
    service.setCaps(5, 100);
    ScopedTimerService scope(service);
    auto *timer = new TMMTimer(nullptr);
    // Stopped at 1 ms, so a start clamps to 5 and notifies Enabled, then Interval.
    timer->SetEnabled(false);
    timer->SetInterval(write == QLatin1String("Enabled=1") ? 1 : 50);
    timer->SetEnabled(write != QLatin1String("Enabled=1"));

    std::unique_ptr<TMMTimer> replacement;
    int heardByReplacement = 0;
    int rebuilt = 0;
    const auto rebuild = [&] {
        ++rebuilt;
        delete timer;
        replacement = std::make_unique<TMMTimer>(nullptr);
        const auto heard = [&] {
            ++heardByReplacement;
        };
        connect(replacement.get(), &TMMTimer::EnabledChanged, this, heard);
        connect(replacement.get(), &TMMTimer::IntervalChanged, this, heard);
        connect(replacement.get(), &TMMTimer::LeadChanged, this, heard);
        connect(replacement.get(), &TMMTimer::timeout, this, heard);
    };
    if (signal == QLatin1String("EnabledChanged"))
        connect(timer, &TMMTimer::EnabledChanged, this, rebuild);
    else if (signal == QLatin1String("IntervalChanged"))
        connect(timer, &TMMTimer::IntervalChanged, this, rebuild);
    else if (signal == QLatin1String("LeadChanged"))
        connect(timer, &TMMTimer::LeadChanged, this, rebuild);
    else
        connect(timer, &TMMTimer::timeout, this, rebuild);

    if (write == QLatin1String("tick")) {
        fireFromThread(service, TMMTimerProbe::timerId(*timer));
        QVERIFY(deliverPosted());
    } else if (raises) {
        service.script(ScriptedTimerService::SetEvent, 0);
        QVERIFY_THROWS_EXCEPTION(EMMTimerInvalidID, writeProperty(*timer, write));
    } else {
        writeProperty(*timer, write);
    }
    QCOMPARE(rebuilt, 1);
    QCOMPARE(heardByReplacement, 0);
    QVERIFY(replacement->Enabled());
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

// Random bursts, handlers that fire more ticks or run an event loop of their own (as a progress
// dialog would), a raising call now and then: every call stands for at least one tick unless it
// repeats a raising one, and the counts seen by the calls plus those not yet handled always
// equal the ticks fired.
void TestMMTimerQt::expirationsAddUpToTicksFired()
{
    ScriptedTimerService service;
    ScopedTimerService scope(service);
    ReportRecorder reports;
    TMMTimer timer(nullptr);
    const UINT id = TMMTimerProbe::timerId(timer);
    std::mt19937 rng(7);
    const auto chance = [&](int oneIn) {
        return std::uniform_int_distribution<int>(1, oneIn)(rng) == 1;
    };
    int fired = 0;
    long long seen = 0;
    int depth = 0;
    int nested = 0;
    int emptyCalls = 0;
    bool repeatOwed = false;
    timer.SetOnTimer([&](QObject *) {
        if (timer.Expirations() == 0 && !repeatOwed)
            ++emptyCalls;
        repeatOwed = false;
        seen += timer.Expirations();
        nested += depth > 0;
        ++depth;
        const int more = std::uniform_int_distribution<int>(0, 2)(rng);
        fireFromThread(service, id, more);
        fired += more;
        if (depth < TMMTimer::MaxNesting && chance(3)) {
            // Now and then a tick fires while the handler's own loop runs.
            const int inLoop = chance(2) ? 1 : 0;
            fireFromThread(service, id, inLoop);
            fired += inLoop;
            QVERIFY(deliverPosted(depth));
        }
        --depth;
        if (chance(10)) {
            repeatOwed = true;
            throw std::runtime_error("now and then");
        }
    });
    for (int round = 0; round < 500; ++round) {
        const int burst = std::uniform_int_distribution<int>(1, 5)(rng);
        fireFromThread(service, id, burst);
        fired += burst;
        QVERIFY(deliverPosted());
    }
    QVERIFY(!reports.reports.isEmpty());
    QVERIFY(nested > 0);
    QCOMPARE(emptyCalls, 0);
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

// Ticks that no handler took are gone as a stop's are: a handler attached later starts from
// the ticks that fire after it.
void TestMMTimerQt::droppedTicksAreDiscarded_data()
{
    QTest::addColumn<bool>("bySlot");
    QTest::newRow("OnTimer attached later") << false;
    QTest::newRow("timeout() connected later") << true;
}

void TestMMTimerQt::droppedTicksAreDiscarded()
{
    QFETCH(bool, bySlot);
    ScriptedTimerService service;
    ScopedTimerService scope(service);
    TMMTimer timer(nullptr);
    const UINT id = TMMTimerProbe::timerId(timer);
    fireFromThread(service, id, 5);
    QVERIFY(deliverPosted());
    QCOMPARE(TMMTimerProbe::unhandledTicks(timer), 0);

    QList<int> seen;
    if (bySlot)
        connect(&timer, &TMMTimer::timeout, this, [&] { seen.append(timer.Expirations()); });
    else
        timer.SetOnTimer([&](QObject *) { seen.append(timer.Expirations()); });
    fireFromThread(service, id);
    QVERIFY(deliverPosted());
    QCOMPARE(seen, QList<int>{1});
}

// Ticks merged into a call are that call's: a handler that runs an event loop of its own is
// not entered again for the messages of ticks it already took, only for a tick that fires
// while the loop runs.
void TestMMTimerQt::nestedCallNeedsATickOfItsOwn_data()
{
    QTest::addColumn<int>("queued");
    QTest::addColumn<int>("firedInLoop");
    QTest::addColumn<QList<int>>("expirations"); // per call, in the order the calls start

    QTest::newRow("two merged ticks, none new") << 2 << 0 << QList<int>{2};
    QTest::newRow("one tick, a new one in the loop") << 1 << 1 << QList<int>{1, 1};
    QTest::newRow("two merged ticks, a new one in the loop") << 2 << 1 << QList<int>{2, 1};
    QTest::newRow("three merged ticks, two new in the loop") << 3 << 2 << QList<int>{3, 2};
}

void TestMMTimerQt::nestedCallNeedsATickOfItsOwn()
{
    QFETCH(int, queued);
    QFETCH(int, firedInLoop);
    QFETCH(QList<int>, expirations);

    ScriptedTimerService service;
    ScopedTimerService scope(service);
    TMMTimer timer(nullptr);
    const UINT id = TMMTimerProbe::timerId(timer);
    QList<int> seen;
    int depth = 0;
    timer.SetOnTimer([&](QObject *) {
        seen.append(timer.Expirations());
        if (++depth == 1) {
            fireFromThread(service, id, firedInLoop);
            QVERIFY(deliverPosted(depth)); // the loop of a progress dialog
        }
        --depth;
    });
    fireFromThread(service, id, queued);
    QVERIFY(deliverPosted());
    QCOMPARE(seen, expirations);
    QCOMPARE(TMMTimerProbe::unhandledTicks(timer), 0);
}

QTEST_GUILESS_MAIN(TestMMTimerQt)
#include "tst_mmtimer_qt.moc"
