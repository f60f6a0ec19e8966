// What mmtimer::Timer adds to QTimer: nanosecond periods on an absolute schedule, the floor,
// expirations() and dueTime(), the lead, and service failures turned into warnings.
#include "TestSupport.h"

#include <mmtimer/Timer.h>
#include <mmtimer/Timer_p.h>

#include <platform/testing/Worker.h>

#include <QRegularExpression>
#include <QTest>

#include <QThread>
#include <QTimer>
#include <QVariant>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

using namespace platform;
using namespace std::chrono_literals;
using platform::testing::ScriptedTimerService;
using namespace mmtimer::testing;
using mmtimer::Timer;
using std::chrono::nanoseconds;

namespace {

struct Call {
    Clock::time_point started;
    Clock::time_point due;
    qint64 expirations;
};

// Records every timeout of a timer, with its due time and what it stands for.
void record(Timer &timer, std::vector<Call> &calls)
{
    QObject::connect(&timer, &Timer::timeout, &timer, [&timer, &calls] {
        calls.push_back({Clock::now(), timer.dueTime(), timer.expirations()});
    });
}

} // namespace

class TestTimer : public QObject {
    Q_OBJECT

private slots:
    void periodInEffect_data();
    void periodInEffect();
    void serviceFailuresWarn_data();
    void serviceFailuresWarn();
    void failureHandlerTakesTheWarnings();
    void singleShotIsCalledForItsOneTick();
    void singleShotDroppedAsLateEndsOnce();
    void threadWithoutEventLoopWarnsOnce();
    void stopFromAnotherThreadChangesNothing();
    void oneShotsOfAnEndedThreadHoldNoEvent_data();
    void oneShotsOfAnEndedThreadHoldNoEvent();
    void fractionalPeriodKeepsItsSchedule_data();
    void fractionalPeriodKeepsItsSchedule();
    void longIntervalsKeepTheirSchedule_data();
    void longIntervalsKeepTheirSchedule();
    void intervalsBeyondTheLongestWarn_data();
    void intervalsBeyondTheLongestWarn();
    void statisticsTravelThroughAQueuedSignal();
};

// Sends what a timer's thread read of it, as a program that shows it elsewhere would.
class StatisticsSender : public QObject {
    Q_OBJECT
signals:
    void measured(const mmtimer::TimerStatistics &statistics);
};

// What reaches the service for an interval and a lead: interval 0 runs at 1 ms, anything else
// below the floor at the floor, a lead is half the period at most.
void TestTimer::periodInEffect_data()
{
    QTest::addColumn<qint64>("intervalNs");
    QTest::addColumn<qint64>("leadUs");
    QTest::addColumn<QString>("call");
    const qint64 floor = Timer::kMinPeriod.count();
    QTest::newRow("0 is 1 ms, as in QML")
        << qint64(0) << qint64(0) << QString("timeSetEventNs(1000000,0)");
    QTest::newRow("below the floor")
        << floor / 3 << qint64(0) << QString("timeSetEventNs(%1,0)").arg(floor);
    QTest::newRow("60 Hz") << qint64(16'666'667) << qint64(0) << "timeSetEventNs(16666667,0)";
    QTest::newRow("512 frames at 44.1 kHz")
        << qint64(11'609'977) << qint64(0) << "timeSetEventNs(11609977,0)";
    QTest::newRow("whole milliseconds")
        << qint64(5'000'000) << qint64(0) << "timeSetEventNs(5000000,0)";
    QTest::newRow("an hour") << qint64(3'600'000'000'000) << qint64(0)
                             << "timeSetEventNs(3600000000000,0)";
    QTest::newRow("the longest, INT_MAX ms")
        << qint64(Timer::kMaxPeriod.count()) << qint64(0)
        << QString("timeSetEventNs(%1,0)").arg(Timer::kMaxPeriod.count());
    QTest::newRow("lead") << qint64(1'000'000) << qint64(300) << "timeSetEventNs(1000000,300000)";
    QTest::newRow("lead of half the period at most")
        << qint64(1'000'000) << qint64(900) << "timeSetEventNs(1000000,500000)";
    QTest::newRow("lead clamped") << qint64(10'000'000) << qint64(5000)
                                  << "timeSetEventNs(10000000,1000000)";
}

void TestTimer::periodInEffect()
{
    QFETCH(qint64, intervalNs);
    QFETCH(qint64, leadUs);
    QFETCH(QString, call);
    ScriptedTimerService service;
    ScopedTimerService scope(service);
    Timer timer;
    timer.setLead(std::chrono::microseconds(leadUs));
    timer.start(nanoseconds(intervalNs));
    QVERIFY(timer.isActive());
    QVERIFY(service.calls().contains(call));
    QCOMPARE(timer.intervalAsNanoseconds(), nanoseconds(intervalNs)); // reads back what was set
    QVERIFY(timer.remainingTimeAsNanoseconds() > 0ns);
    QVERIFY(timer.remainingTimeAsNanoseconds() <= std::max(nanoseconds(intervalNs), 1'000'000ns));
    timer.stop();
    QVERIFY(service.raised().empty() || service.raised().begin()->second == 0);
    QVERIFY(service.liveEvents().isEmpty());
}

// A refused start is a warning naming the call, never an exception; the timer stays inactive
// and nothing stays raised.
void TestTimer::serviceFailuresWarn_data()
{
    QTest::addColumn<int>("op");
    QTest::addColumn<uint>("result");
    QTest::addColumn<QString>("warning");
    using S = ScriptedTimerService;
    QTest::newRow("capabilities") << int(S::GetDevCaps) << 1u << "timeGetDevCaps failed";
    QTest::newRow("resolution out of range")
        << int(S::BeginPeriod) << uint(TIMERR_NOCANDO) << "timeBeginPeriod\\(\\d+\\) failed";
    QTest::newRow("resolution") << int(S::BeginPeriod) << 1u << "timeBeginPeriod\\(\\d+\\) failed";
    QTest::newRow("event") << int(S::SetEvent) << 0u << "timeSetEventNs failed";
}

void TestTimer::serviceFailuresWarn()
{
    QFETCH(int, op);
    QFETCH(uint, result);
    QFETCH(QString, warning);
    ScriptedTimerService service;
    ScopedTimerService scope(service);
    Timer timer;
    service.script(static_cast<ScriptedTimerService::Op>(op), result);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^mmtimer::Timer::start: " + warning));
    timer.start(10);
    QVERIFY(!timer.isActive());
    QCOMPARE(timer.timerId(), -1);
    QVERIFY(service.liveEvents().isEmpty());
    for (const auto &[period, count] : service.raised())
        QCOMPARE(count, 0);
    timer.start(10); // the next start works again
    QVERIFY(timer.isActive());
}

// The hook another face uses (Timer_p.h): with a handler, every failure of a start or stop,
// the destructor's too, reaches it instead of a warning, and the timer does what it does after
// the warning; without one, the warning is back, word for word.
void TestTimer::failureHandlerTakesTheWarnings()
{
    ScriptedTimerService service;
    ScopedTimerService scope(service);
    auto timer = std::make_unique<Timer>();
    QStringList seen;
    mmtimer::detail::setFailureHandler(*timer, [&seen](const char *method, const QString &what) {
        seen << QString::fromLatin1(method) + ": " + what;
    });
#if QT_VERSION >= QT_VERSION_CHECK(6, 3, 0)
    QTest::failOnWarning(QRegularExpression(".*"));
#endif
    using S = ScriptedTimerService;
    service.script(S::BeginPeriod, 5);
    timer->start(10);
    QVERIFY(!timer->isActive());
    timer->start(10);
    QVERIFY(timer->isActive());
    const QString killed =
        QStringLiteral("stop: timeKillEvent(%1) failed (11)").arg(timer->timerId());
    service.script(S::KillEvent, 11);
    service.script(S::EndPeriod, TIMERR_NOCANDO);
    timer->stop();
    QVERIFY(!timer->isActive());
    QCOMPARE(seen, QStringList({"start: timeBeginPeriod(10) failed (5)", killed,
                                "stop: timeEndPeriod(10) failed (97)"}));

    seen.clear();
    timer->start(10);
    service.script(S::KillEvent, 11);
    timer.reset();
    QCOMPARE(seen.size(), 1);
    QVERIFY(seen.front().startsWith("stop: timeKillEvent("));

    Timer plain;
    mmtimer::detail::setFailureHandler(
        plain, [&seen](const char *, const QString &what) { seen << what; });
    mmtimer::detail::setFailureHandler(plain, {});
    service.script(S::GetDevCaps, 1);
    QTest::ignoreMessage(
        QtWarningMsg, "mmtimer::Timer::start: timeGetDevCaps failed (1); the timer is not active");
    plain.start(10);
    QVERIFY(!plain.isActive());
    QCOMPARE(seen.size(), 1);
}

// A single shot's event is one of a single tick: the service fires it once, and the one call
// stands for that tick, inactive in its slot.
void TestTimer::singleShotIsCalledForItsOneTick()
{
    ScriptedTimerService service;
    ScopedTimerService scope(service);
    Timer timer;
    timer.setSingleShot(true);
    std::vector<Call> calls;
    bool activeInSlot = true;
    record(timer, calls);
    connect(&timer, &Timer::timeout, this, [&] { activeInSlot = timer.isActive(); });
    timer.start(1);
    const auto id = static_cast<UINT>(timer.timerId());
    QVERIFY(service.request(id)->singleShot);
    fireFromThread(service, id, 3);
    QVERIFY(deliverPosted());
    QCOMPARE(calls.size(), std::size_t(1));
    QCOMPARE(calls[0].expirations, qint64(1));
    QVERIFY(!activeInSlot);
    QVERIFY(service.liveEvents().isEmpty());
}

// On the real service, under DropLate with no tolerance, a single shot's one tick is late by the
// hand-over: it is called or counted missed, once, and then the timer is inactive for good.
void TestTimer::singleShotDroppedAsLateEndsOnce()
{
    Timer timer;
    timer.setSingleShot(true);
    timer.setMissedTickPolicy(Timer::MissedTickPolicy::DropLate);
    timer.setDropTolerance(nanoseconds::zero());
    int calls = 0;
    qint64 missed = 0;
    int reports = 0;
    connect(&timer, &Timer::timeout, this, [&] { ++calls; });
    connect(&timer, &Timer::ticksMissed, this, [&](auto count) {
        missed += count;
        ++reports;
    });
    timer.start(20ms);
    QVERIFY(waitFor([&] { return !timer.isActive(); }));
    // Long enough for several more intervals, had it kept running.
    spin(200ms);
    QCOMPARE(calls + missed, qint64(1));
    QVERIFY(reports <= 1);
    QVERIFY(!timer.isActive());
    expectServiceIdle();
}

void TestTimer::threadWithoutEventLoopWarnsOnce()
{
    ScriptedTimerService service;
    ScopedTimerService scope(service);
    QTest::ignoreMessage(QtWarningMsg, "mmtimer::Timer: Timers can only be used with threads "
                                       "started with QThread");
    std::thread([] {
        Timer timer;
        timer.start(5);
        timer.start(6);
    }).join();
    QVERIFY(service.liveEvents().isEmpty());
}

// QTimer forgets its timer then and leaks it; this one warns and goes on.
void TestTimer::stopFromAnotherThreadChangesNothing()
{
    ScriptedTimerService service;
    ScopedTimerService scope(service);
    Timer timer;
    timer.start(5);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("another thread"));
    std::thread([&] { timer.stop(); }).join();
    QVERIFY(timer.isActive());
    QCOMPARE(service.liveEvents().size(), 1);
}

// A one-shot whose thread has ended, or ends before it fires, never fires, as QTimer's, and
// holds no event at the service: thousands of them must not run on for nobody.
void TestTimer::oneShotsOfAnEndedThreadHoldNoEvent_data()
{
    QTest::addColumn<QString>("when");
    QTest::newRow("aimed at a thread that has ended") << QStringLiteral("ended");
    QTest::newRow("its context's thread ends first") << QStringLiteral("context ends");
    QTest::newRow("made on a thread that ends first") << QStringLiteral("caller ends");
}

void TestTimer::oneShotsOfAnEndedThreadHoldNoEvent()
{
    QFETCH(QString, when);
    ScriptedTimerService service;
    ScopedTimerService scope(service);
    platform::testing::Worker worker;
    QObject context;
    context.moveToThread(worker.thread());
    std::atomic<int> calls{0};
    if (when == QLatin1String("ended")) {
        worker.stop();
        Timer::singleShot(1000, &context, [&] { ++calls; });
        QVERIFY(deliverPosted());
    } else if (when == QLatin1String("context ends")) {
        Timer::singleShot(1000, &context, [&] { ++calls; });
        QVERIFY(waitFor([&] { return !service.liveEvents().isEmpty(); })); // started there
        worker.stop();
    } else {
        platform::testing::Worker caller;
        caller.run([&] { Timer::singleShot(1000, [&] { ++calls; }); });
        caller.stop();
    }
    QVERIFY(service.liveEvents().isEmpty());
    QCOMPARE(calls.load(), 0);
}

// On the real service: consecutive calls are due exactly their expirations' worth of periods
// apart (no tick lost, doubled or drifted, to the nanosecond), and none starts before its due
// time. The lead row hands ticks over early and spins to the due time.
void TestTimer::fractionalPeriodKeepsItsSchedule_data()
{
    QTest::addColumn<qint64>("periodNs");
    QTest::addColumn<qint64>("leadUs");
    QTest::newRow("60 Hz") << qint64(16'666'667) << qint64(0);
    QTest::newRow("512 frames at 44.1 kHz") << qint64(11'609'977) << qint64(0);
    QTest::newRow("the floor") << qint64(Timer::kMinPeriod.count()) << qint64(0);
    QTest::newRow("2.5 ms with a lead") << qint64(2'500'000) << qint64(300);
}

void TestTimer::fractionalPeriodKeepsItsSchedule()
{
    QFETCH(qint64, periodNs);
    QFETCH(qint64, leadUs);
    const nanoseconds period(periodNs);
    Timer timer;
    timer.setLead(std::chrono::microseconds(leadUs));
    std::vector<Call> calls;
    calls.reserve(4096);
    record(timer, calls);
    timer.start(period);
    QVERIFY(waitFor([&] { return calls.size() >= 30; }));
    timer.stop();

    int early = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        early += calls[i].started < calls[i].due;
        QVERIFY(calls[i].expirations >= 1);
        if (i == 0)
            continue;
        const nanoseconds apart = calls[i].due - calls[i - 1].due;
        QCOMPARE(apart.count(), period.count() * calls[i].expirations);
    }
    QCOMPARE(early, 0);
}

// Hours and days, as QTimer takes them (up to INT_MAX ms), without waiting for them: the service
// is asked for the whole period, due exactly one interval after the start; remainingTime()
// reads what a QTimer started beside it reads; the ticks the service names reach the slot with
// their due times, periodic or single shot.
void TestTimer::longIntervalsKeepTheirSchedule_data()
{
    QTest::addColumn<qint64>("intervalMs");
    QTest::addColumn<bool>("byChrono"); // start(std::chrono::milliseconds) or start(int)
    QTest::addColumn<bool>("singleShot");
    QTest::newRow("an hour, periodic") << qint64(3'600'000) << true << false;
    QTest::newRow("30 minutes, single shot") << qint64(1'800'000) << true << true;
    QTest::newRow("20 minutes as int") << qint64(20 * 60 * 1000) << false << false;
    QTest::newRow("a day, periodic") << qint64(86'400'000) << true << false;
    QTest::newRow("INT_MAX ms as int, single shot")
        << qint64(std::numeric_limits<int>::max()) << false << true;
}

void TestTimer::longIntervalsKeepTheirSchedule()
{
    QFETCH(qint64, intervalMs);
    QFETCH(bool, byChrono);
    QFETCH(bool, singleShot);
    const std::chrono::milliseconds interval(intervalMs);
    ScriptedTimerService service;
    ScopedTimerService scope(service);
    Timer timer;
    QTimer reference;
    reference.setTimerType(Qt::PreciseTimer);
    timer.setSingleShot(singleShot);
    std::vector<Call> calls;
    record(timer, calls);

    const Clock::time_point before = Clock::now();
    if (byChrono) {
        timer.start(interval);
        reference.start(interval);
    } else {
        timer.start(int(intervalMs));
        reference.start(int(intervalMs));
    }
    const Clock::time_point after = Clock::now();
    QCOMPARE(timer.interval(), int(intervalMs));
    QCOMPARE(timer.intervalAsDuration(), interval);
    QVERIFY(service.calls().contains(
        QStringLiteral("timeSetEventNs(%1,0)").arg(nanoseconds(interval).count())));
    const UINT id = static_cast<UINT>(timer.timerId());
    const Clock::time_point firstDue = service.firstDue(id);
    QVERIFY(firstDue >= before + interval);
    QVERIFY(firstDue <= after + interval);

    // Both read the milliseconds left, within the time the test has taken since the start.
    const qint64 remaining = timer.remainingTime();
    const qint64 referenceRemaining = reference.remainingTime();
    const qint64 elapsedMs =
        std::chrono::ceil<std::chrono::milliseconds>(Clock::now() - before).count();
    for (const qint64 left : {remaining, referenceRemaining}) {
        QVERIFY2(left <= intervalMs && left >= intervalMs - elapsedMs - 1,
                 qPrintable(QStringLiteral("%1 ms left of %2").arg(left).arg(intervalMs)));
    }
    QCOMPARE(timer.remainingTimeAsDuration(), std::chrono::milliseconds(remaining));

    const auto fire = [&](Clock::time_point due) {
        std::thread([&] { service.fire(id, due.time_since_epoch().count()); }).join();
        QVERIFY(deliverPosted());
    };
    fire(firstDue);
    QCOMPARE(calls.size(), std::size_t(1));
    QVERIFY(calls[0].due == firstDue);
    QCOMPARE(calls[0].expirations, 1);
    QCOMPARE(timer.isActive(), !singleShot);
    QCOMPARE(service.liveEvents().isEmpty(), singleShot);
    if (!singleShot) {
        fire(firstDue + interval);
        QCOMPARE(calls.size(), std::size_t(2));
        QVERIFY(calls[1].due - calls[0].due == interval);
    }
}

// Longer than INT_MAX ms, which only a std::chrono form can ask for: a warning, and the longest
// period, never a wrap to a short or negative one.
void TestTimer::intervalsBeyondTheLongestWarn_data()
{
    QTest::addColumn<bool>("bySingleShot");
    QTest::newRow("start(a year)") << false;
    QTest::newRow("singleShot(a thousand years)") << true;
}

void TestTimer::intervalsBeyondTheLongestWarn()
{
    QFETCH(bool, bySingleShot);
    ScriptedTimerService service;
    ScopedTimerService scope(service);
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression("^mmtimer::Timer::setInterval: intervals longer than "
                                            "2147483647 ms are not supported"));
    Timer timer;
    auto context = std::make_unique<QObject>();
    if (bySingleShot)
        Timer::singleShot(std::chrono::hours(24 * 365 * 1000), context.get(), [] {});
    else
        timer.start(std::chrono::hours(24 * 365));
    QCOMPARE(service.calls().filter("timeSetEventNs").value(0),
             QStringLiteral("timeSetEventNs(%1,0)").arg(Timer::kMaxPeriod.count()));
    if (!bySingleShot) {
        QCOMPARE(timer.interval(), std::numeric_limits<int>::max());
        QCOMPARE(timer.intervalAsNanoseconds(), Timer::kMaxPeriod);
    }
    // The one-shot goes with its context, and stops its event on this service.
    context.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(service.liveEvents().isEmpty() || !bySingleShot);
}

// The readers are for the timer's own thread; their figures reach another one by a queued
// signal, which copies its argument through the type's registration (without it Qt drops the
// call with a warning). Every field must arrive as sent, and through a QVariant too.
void TestTimer::statisticsTravelThroughAQueuedSignal()
{
    // Known by its name from the start, as string-based connections, Q_ARG and QML look it up,
    // before anything here has used the type.
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    QVERIFY(QMetaType::fromName("mmtimer::TimerStatistics").isValid());
#else
    QVERIFY(QMetaType::type("mmtimer::TimerStatistics") != QMetaType::UnknownType);
#endif
    mmtimer::TimerStatistics sent;
    sent.calls = 7;
    sent.ticks = 9;
    sent.missed = 2;
    sent.latenessP50 = 31us;
    sent.latenessP99 = 80us;
    sent.latenessMax = 1234567ns;

    StatisticsSender sender;
    QObject receiver;
    std::vector<mmtimer::TimerStatistics> received;
    connect(
        &sender, &StatisticsSender::measured, &receiver,
        [&](const mmtimer::TimerStatistics &statistics) { received.push_back(statistics); },
        Qt::QueuedConnection);
    emit sender.measured(sent);
    QVERIFY(received.empty()); // queued, so copied
    QVERIFY(waitFor([&] { return !received.empty(); }));
    QCOMPARE(received.size(), std::size_t(1));

    const QVariant variant = QVariant::fromValue(sent);
    QVERIFY(variant.canConvert<mmtimer::TimerStatistics>());
    for (const mmtimer::TimerStatistics &got :
         {received.front(), variant.value<mmtimer::TimerStatistics>()}) {
        QCOMPARE(got.calls, sent.calls);
        QCOMPARE(got.ticks, sent.ticks);
        QCOMPARE(got.missed, sent.missed);
        QCOMPARE(got.latenessP50, sent.latenessP50);
        QCOMPARE(got.latenessP99, sent.latenessP99);
        QCOMPARE(got.latenessMax, sent.latenessMax);
    }
}

QTEST_GUILESS_MAIN(TestTimer)
#include "tst_timer.moc"
