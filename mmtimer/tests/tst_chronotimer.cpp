// mmtimer::ChronoTimer's own mapping, with any Qt 6, on the scripted service: the interval in
// nanoseconds as it reaches the service and reads back, the restarts a change makes, and its
// bindable properties. The delivery rules it shares with the other faces are tst_faces'; its
// agreement with QChronoTimer itself is tst_chrono_forms' (Qt 6.8).
#include "TestSupport.h"

#include <mmtimer/ChronoTimer.h>

#include <QMetaProperty>
#include <QProperty>
#include <QRegularExpression>
#include <QTest>

#include <chrono>
#include <functional>

using namespace platform;
using namespace std::chrono_literals;
using platform::testing::ScriptedTimerService;
using namespace mmtimer::testing;
using mmtimer::ChronoTimer;
using std::chrono::nanoseconds;

namespace {

UINT liveEvent(const ScriptedTimerService &service)
{
    const QList<UINT> live = service.liveEvents();
    return live.size() == 1 ? live.front() : 0;
}

QString made(nanoseconds period)
{
    return QStringLiteral("timeSetEventNs(%1,0)").arg(period.count());
}

using BindAndWrite = std::function<QString(ChronoTimer &)>;

} // namespace

class TestChronoTimer : public QObject {
    Q_OBJECT

private slots:
    void periodInEffect_data();
    void periodInEffect();
    void negativeIntervalStaysInactive_data();
    void negativeIntervalStaysInactive();
    void changingTheIntervalRestarts_data();
    void changingTheIntervalRestarts();
    void bindingsFollowUntilSet_data();
    void bindingsFollowUntilSet();
    void activeIsObservable();
    void singleShotIsInactiveInItsSlot();
};

// What reaches the service for an interval, what interval() reads back (always what was set),
// and the warning an interval out of range gives.
void TestChronoTimer::periodInEffect_data()
{
    QTest::addColumn<qint64>("intervalNs");
    QTest::addColumn<qint64>("periodNs");
    QTest::addColumn<QString>("warning");
    const qint64 floor = ChronoTimer::kMinPeriod.count();
    const qint64 longest = ChronoTimer::kMaxPeriod.count();
    QTest::newRow("24 a beat at 120 BPM") << qint64(20'833'333) << qint64(20'833'333) << "";
    QTest::newRow("60 Hz") << qint64(16'666'667) << qint64(16'666'667) << "";
    QTest::newRow("0 runs at 1 ms") << qint64(0) << qint64(1'000'000) << "";
    QTest::newRow("below the floor") << floor / 3 << floor << "";
    QTest::newRow("the longest, INT_MAX ms") << longest << longest << "";
    QTest::newRow("30 days runs at the longest")
        << qint64(nanoseconds(24h * 30).count()) << longest << "intervals longer than";
}

void TestChronoTimer::periodInEffect()
{
    QFETCH(qint64, intervalNs);
    QFETCH(qint64, periodNs);
    QFETCH(QString, warning);
    ScriptedTimerService service;
    ScopedTimerService scope(service);
    if (!warning.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(warning));
#if QT_VERSION >= QT_VERSION_CHECK(6, 3, 0)
    else
        QTest::failOnWarning(QRegularExpression(".*"));
#endif
    ChronoTimer timer{nanoseconds(intervalNs)};
    QCOMPARE(timer.remainingTime(), nanoseconds::min());
    timer.start();
    QVERIFY(timer.isActive());
    QCOMPARE(service.calls().filter("timeSetEventNs"), QStringList{made(nanoseconds(periodNs))});
    QCOMPARE(timer.interval(), nanoseconds(intervalNs));
    QVERIFY(timer.remainingTime() > 0ns);
    QVERIFY(timer.remainingTime() <= nanoseconds(periodNs));
    timer.stop();
    QVERIFY(service.liveEvents().isEmpty());
    QCOMPARE(timer.remainingTime(), nanoseconds::min());
}

// As QChronoTimer's: a start with a negative interval warns and leaves the timer inactive,
// however the interval came (a running timer's set restarts it, so that stops it); the interval
// reads back as set, and nothing reaches the service.
void TestChronoTimer::negativeIntervalStaysInactive_data()
{
    QTest::addColumn<QString>("way");
    QTest::addColumn<bool>("running");
    QTest::newRow("constructed") << QStringLiteral("constructor") << false;
    for (const bool running : {false, true}) {
        for (const char *way : {"setInterval", "setProperty", "binding"})
            QTest::addRow("%s, %s", running ? "running" : "stopped", way)
                << QString(way) << running;
    }
}

void TestChronoTimer::negativeIntervalStaysInactive()
{
    QFETCH(QString, way);
    QFETCH(bool, running);
    constexpr nanoseconds negative(-5'000'000);
    ScriptedTimerService service;
    ScopedTimerService scope(service);
    ChronoTimer timer(way == QLatin1String("constructor") ? negative : nanoseconds(10ms));
    QProperty<nanoseconds> source(10ms);
    if (way == QLatin1String("binding"))
        timer.bindableInterval().setBinding([&] { return source.value(); });
    if (running) {
        timer.start();
        QVERIFY(timer.isActive());
    }
    int activeChanges = 0;
    const QPropertyNotifier notifier = timer.bindableActive().addNotifier([&] { ++activeChanges; });
    const QRegularExpression warning(QStringLiteral("^mmtimer::Timer::start: Timers cannot have "
                                                    "negative intervals$"));
    // A running timer restarts at the set, so warns there; the start below warns again.
    if (running)
        QTest::ignoreMessage(QtWarningMsg, warning);
    if (way == QLatin1String("setInterval"))
        timer.setInterval(negative);
    else if (way == QLatin1String("setProperty"))
        QVERIFY(timer.setProperty("interval", QVariant::fromValue(negative)));
    else if (way == QLatin1String("binding"))
        source = negative;
    QCOMPARE(timer.interval(), negative);
    QVERIFY(!timer.isActive());
    QCOMPARE(activeChanges, running ? 1 : 0);
    QVERIFY(service.liveEvents().isEmpty());

    QTest::ignoreMessage(QtWarningMsg, warning);
    timer.start();
    QVERIFY(!timer.isActive());
    QCOMPARE(timer.remainingTime(), nanoseconds::min());
    QCOMPARE(service.calls().filter("timeSetEventNs").size(), running ? 1 : 0);
    QVERIFY(service.liveEvents().isEmpty());

    // A valid interval starts it again.
    timer.setInterval(10ms);
    timer.start();
    QVERIFY(timer.isActive());
    QCOMPARE(service.calls().filter("timeSetEventNs").size(), running ? 2 : 1);
}

// As QChronoTimer's: every set of the interval while running makes the event anew, even with
// the same value; a binding's change does too; while stopped, nothing starts.
void TestChronoTimer::changingTheIntervalRestarts_data()
{
    QTest::addColumn<QString>("way");
    QTest::addColumn<bool>("running");
    QTest::addColumn<qint64>("toNs");
    for (const bool running : {true, false}) {
        const char *state = running ? "running" : "stopped";
        for (const char *way : {"setInterval", "setProperty", "binding"}) {
            QTest::addRow("%s, %s, a new value", state, way)
                << QString(way) << running << qint64(20'833'333);
        }
        QTest::addRow("%s, setInterval, the same value", state)
            << QStringLiteral("setInterval") << running << qint64(10'000'000);
    }
}

void TestChronoTimer::changingTheIntervalRestarts()
{
    QFETCH(QString, way);
    QFETCH(bool, running);
    QFETCH(qint64, toNs);
    const nanoseconds to(toNs);
    ScriptedTimerService service;
    ScopedTimerService scope(service);
    ChronoTimer timer(10ms);
    QProperty<nanoseconds> source(10ms);
    if (way == QLatin1String("binding"))
        timer.bindableInterval().setBinding([&] { return source.value(); });
    if (running)
        timer.start();
    const UINT before = liveEvent(service);
    service.takeCalls();

    if (way == QLatin1String("setInterval"))
        timer.setInterval(to);
    else if (way == QLatin1String("setProperty"))
        QVERIFY(timer.setProperty("interval", QVariant::fromValue(to)));
    else
        source = to;

    QCOMPARE(timer.interval(), to);
    QCOMPARE(timer.isActive(), running);
    const QStringList calls = service.takeCalls();
    if (!running) {
        QVERIFY2(calls.isEmpty(), qPrintable(calls.join(' ')));
        timer.start();
        QCOMPARE(service.takeCalls().filter("timeSetEventNs"), QStringList{made(to)});
        return;
    }
    QVERIFY2(calls.contains(QStringLiteral("timeKillEvent(%1)").arg(before)),
             qPrintable(calls.join(' ')));
    QCOMPARE(calls.filter("timeSetEventNs"), QStringList{made(to)});
    QCOMPARE(service.liveEvents().size(), 1);
}

// Each bindable property follows a binding until it is written, which drops the binding, as
// QChronoTimer's do. Says what it read after the bind, after the source moved and after the
// write (the source moved again), and whether a binding is left: "1 1 1 0".
template <typename T, typename Read, typename Write>
QString bindThenWrite(QBindable<T> bindable, Read read, Write write, T first, T second, T written)
{
    QProperty<T> source(first);
    bindable.setBinding([&] { return source.value(); });
    QStringList seen;
    seen << QString::number(read() == first);
    source = second;
    seen << QString::number(read() == second);
    write(written);
    source = first;
    seen << QString::number(read() == written) << QString::number(bindable.hasBinding());
    bindable.takeBinding(); // it refers to source
    return seen.join(' ');
}

void TestChronoTimer::bindingsFollowUntilSet_data()
{
    QTest::addColumn<BindAndWrite>("bindAndWrite");
    QTest::newRow("interval") << BindAndWrite([](ChronoTimer &t) {
        return bindThenWrite<nanoseconds>(
            t.bindableInterval(), [&] { return t.interval(); },
            [&](nanoseconds v) { t.setInterval(v); }, 20'833'333ns, 1s, 5ms);
    });
    QTest::newRow("singleShot") << BindAndWrite([](ChronoTimer &t) {
        return bindThenWrite<bool>(
            t.bindableSingleShot(), [&] { return t.isSingleShot(); },
            [&](bool v) { t.setSingleShot(v); }, true, false, true);
    });
    QTest::newRow("timerType") << BindAndWrite([](ChronoTimer &t) {
        return bindThenWrite<Qt::TimerType>(
            t.bindableTimerType(), [&] { return t.timerType(); },
            [&](Qt::TimerType v) { t.setTimerType(v); }, Qt::CoarseTimer, Qt::VeryCoarseTimer,
            Qt::PreciseTimer);
    });
}

void TestChronoTimer::bindingsFollowUntilSet()
{
    QFETCH(BindAndWrite, bindAndWrite);
    ChronoTimer timer;
    QCOMPARE(bindAndWrite(timer), QStringLiteral("1 1 1 0"));
}

// The active property notifies each change: a start, a stop, a single shot's end and a refused
// start, which stays inactive.
void TestChronoTimer::activeIsObservable()
{
    ScriptedTimerService service;
    ScopedTimerService scope(service);
    ChronoTimer timer(5ms);
    QProperty<bool> active;
    active.setBinding(timer.bindableActive().makeBinding());
    QList<bool> seen;
    const auto note = active.onValueChanged([&] { seen << active.value(); });
    timer.start();
    timer.stop();
    timer.setSingleShot(true);
    timer.start();
    QVERIFY(service.fire(liveEvent(service)));
    QVERIFY(deliverPosted());
    service.script(ScriptedTimerService::SetEvent, 0);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^mmtimer::Timer::start: "));
    timer.start();
    QCOMPARE(seen, (QList<bool>{true, false, true, false}));
    QVERIFY(!timer.isActive());
}

// A single shot is over before its slot runs, as QChronoTimer's: inactive, no time remaining,
// and its event gone, so a second tick cannot call it.
void TestChronoTimer::singleShotIsInactiveInItsSlot()
{
    ScriptedTimerService service;
    ScopedTimerService scope(service);
    ChronoTimer timer(1ms);
    timer.setSingleShot(true);
    int calls = 0;
    bool activeInSlot = true;
    nanoseconds remainingInSlot{};
    timer.callOnTimeout(&timer, [&] {
        ++calls;
        activeInSlot = timer.isActive();
        remainingInSlot = timer.remainingTime();
    });
    timer.start();
    const UINT id = liveEvent(service);
    QVERIFY(service.fire(id));
    QVERIFY(deliverPosted());
    QVERIFY(!service.fire(id));
    QCOMPARE(calls, 1);
    QVERIFY(!activeInSlot);
    QCOMPARE(remainingInSlot, nanoseconds::min());
}

QTEST_GUILESS_MAIN(TestChronoTimer)
#include "tst_chronotimer.moc"
