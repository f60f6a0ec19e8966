// The delivery rules every face of the timer shares, written once and run over each face:
// TMMTimer, mmtimer::Timer, mmtimer::ChronoTimer (Qt 6) and, where the build has the QML module,
// the MMTimer QML type. Each face is driven through a small adapter; what a face does only its
// own way stays in its own tests.
#include "TestSupport.h"

#include <platform/testing/Worker.h>

#include <mmtimer/Limits.h>
#include <mmtimer/Timer.h>

#if MMTIMER_HAS_BINDABLE
#include <mmtimer/ChronoTimer.h>
#endif

#if MMTIMER_TEST_QML_FACE
#include <QmlMMTimer.h>
#endif

#include <QMetaProperty>
#include <QPointer>
#include <QRegularExpression>
#include <QTest>
#include <QThread>

#include <mmtimer/LatenessHistogram_p.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace platform;
using namespace std::chrono_literals;
using platform::testing::ScriptedTimerService;
using platform::testing::Worker;
using namespace mmtimer::testing;

namespace {

// One face of the timer, as the rules need it. The handler runs once per call.
class Face {
public:
    virtual ~Face() = default;
    // The timer object: what moves to other threads, and what a handler may delete.
    virtual QObject *object() = 0;
    // Runs every ms milliseconds, from now.
    virtual void start(int ms) = 0;
    virtual void stop() = 0;
    // During a call: the ticks it stands for.
    virtual int expirations() const = 0; // the tests' counts are small
    virtual void onCall(std::function<void()> handler) = 0;

    // The missed-tick policy and what it reports; a face without one (TMMTimer) answers false.
    virtual bool setPolicy(mmtimer::Timer::MissedTickPolicy, int /*limit*/,
                           std::chrono::nanoseconds /*tolerance*/)
    {
        return false;
    }
    virtual void onMissed(std::function<void(int)>) {}
    // During a call: its tick's due time, index and lateness.
    virtual Clock::time_point dueTime() const { return {}; }
    virtual qint64 tickIndex() const { return -1; }
    virtual std::chrono::nanoseconds lateness() const { return {}; }
    virtual mmtimer::TimerStatistics statistics() const { return {}; }
    // Whether it runs, as the face says it; and the warning a refused start of its event gives.
    virtual bool isActive() const { return false; }
    virtual QRegularExpression refusedStart() const { return {}; }

    // The class name its warnings give, and each of its writers, by name, with a value other
    // than the one it holds (a running timer at 5 ms, a handler set, a tick taken).
    virtual const char *who() const = 0;
    using Writes = std::vector<std::pair<const char *, std::function<void()>>>;
    virtual Writes writes() = 0;
    // Its writers of an enum property, given a value outside the enum: through the property
    // system, as QML writes it, where C++ cannot name such a value of an unscoped enum.
    virtual Writes unknownValues() { return {}; }
    // What the writers could change, as one string.
    virtual QString state() const
    {
        QStringList parts;
        const QMetaObject *meta = const_cast<Face *>(this)->object()->metaObject();
        for (int i = 0; i < meta->propertyCount(); ++i) {
            const QMetaProperty property = meta->property(i);
            if (qstrcmp(property.name(), "remainingTime") != 0)
                parts << QStringLiteral("%1=%2").arg(
                    property.name(), property.read(const_cast<Face *>(this)->object()).toString());
        }
        return parts.join(QLatin1Char(' '));
    }
};

class MMTimerFace final : public Face {
public:
    MMTimerFace()
        : m_timer(new TMMTimer(nullptr))
    {
    }
    ~MMTimerFace() override { delete m_timer.data(); }
    QObject *object() override { return m_timer; }
    void start(int ms) override
    {
        m_timer->SetInterval(TMMTimer::Cardinal(ms));
        m_timer->SetEnabled(true);
    }
    void stop() override { m_timer->SetEnabled(false); }
    int expirations() const override { return m_timer->Expirations(); }
    void onCall(std::function<void()> handler) override
    {
        m_timer->SetOnTimer([handler = std::move(handler)](QObject *) { handler(); });
    }
    const char *who() const override { return "TMMTimer"; }
    Writes writes() override
    {
        TMMTimer *t = m_timer;
        return {{"SetEnabled", [t] { t->SetEnabled(false); }},
                {"SetInterval", [t] { t->SetInterval(TMMTimer::Cardinal(7)); }},
                {"SetInterval", [t] { t->SetInterval(7ms); }},
                {"SetLead", [t] { t->SetLead(100); }},
                {"SetOnTimer", [t] { t->SetOnTimer({}); }}};
    }
    QString state() const override
    {
        return Face::state() + QStringLiteral(" OnTimer=%1").arg(bool(m_timer->OnTimer()));
    }

private:
    QPointer<TMMTimer> m_timer;
};

class TimerFace final : public Face {
public:
    TimerFace()
        : m_timer(new mmtimer::Timer)
    {
    }
    ~TimerFace() override { delete m_timer.data(); }
    QObject *object() override { return m_timer; }
    void start(int ms) override { m_timer->start(ms); }
    void stop() override { m_timer->stop(); }
    int expirations() const override { return static_cast<int>(m_timer->expirations()); }
    void onCall(std::function<void()> handler) override
    {
        QObject::disconnect(m_timer, &mmtimer::Timer::timeout, nullptr, nullptr);
        QObject::connect(m_timer, &mmtimer::Timer::timeout, m_timer, std::move(handler));
    }
    bool setPolicy(mmtimer::Timer::MissedTickPolicy policy, int limit,
                   std::chrono::nanoseconds tolerance) override
    {
        m_timer->setMissedTickPolicy(policy);
        m_timer->setBurstLimit(limit);
        m_timer->setDropTolerance(tolerance);
        return true;
    }
    void onMissed(std::function<void(int)> handler) override
    {
        QObject::connect(m_timer, &mmtimer::Timer::ticksMissed, m_timer, std::move(handler));
    }
    Clock::time_point dueTime() const override { return m_timer->dueTime(); }
    qint64 tickIndex() const override { return m_timer->tickIndex(); }
    std::chrono::nanoseconds lateness() const override { return m_timer->lateness(); }
    mmtimer::TimerStatistics statistics() const override { return m_timer->statistics(); }
    bool isActive() const override { return m_timer->isActive(); }
    QRegularExpression refusedStart() const override
    {
        return QRegularExpression(QStringLiteral(
            "^mmtimer::Timer::start: timeSetEventNs failed; the timer is not active$"));
    }
    const char *who() const override { return "mmtimer::Timer"; }
    Writes writes() override
    {
        mmtimer::Timer *t = m_timer;
        return {{"start", [t] { t->start(); }},
                {"start", [t] { t->start(20); }},
                {"start", [t] { t->start(20ms); }},
                {"stop", [t] { t->stop(); }},
                {"setInterval", [t] { t->setInterval(20); }},
                {"setInterval", [t] { t->setInterval(20ms); }},
                {"setSingleShot", [t] { t->setSingleShot(true); }},
                {"setTimerType", [t] { t->setTimerType(Qt::CoarseTimer); }},
                {"setMissedTickPolicy",
                 [t] { t->setMissedTickPolicy(mmtimer::Timer::MissedTickPolicy::Burst); }},
                {"setBurstLimit", [t] { t->setBurstLimit(3); }},
                {"setDropTolerance", [t] { t->setDropTolerance(5ms); }},
                {"setStatisticsEnabled", [t] { t->setStatisticsEnabled(false); }},
                {"resetStatistics", [t] { t->resetStatistics(); }},
                {"setLead", [t] { t->setLead(100us); }},
                {"setClock", [t] { t->setClock(mmtimer::Timer::BootTimeClock); }}};
    }
    Writes unknownValues() override
    {
        mmtimer::Timer *t = m_timer;
        return {{"setMissedTickPolicy",
                 [t] { t->setMissedTickPolicy(mmtimer::Timer::MissedTickPolicy(42)); }},
                {"setClock", [t] { t->setProperty("clock", 42); }}};
    }
    QString state() const override
    {
        return Face::state() + QStringLiteral(" id=%1 lead=%2 tolerance=%3 calls=%4")
                                   .arg(m_timer->timerId())
                                   .arg(m_timer->lead().count())
                                   .arg(m_timer->dropTolerance().count())
                                   .arg(m_timer->statistics().calls);
    }

private:
    QPointer<mmtimer::Timer> m_timer;
};

#if MMTIMER_HAS_BINDABLE
class ChronoTimerFace final : public Face {
public:
    ChronoTimerFace()
        : m_timer(new mmtimer::ChronoTimer)
    {
    }
    ~ChronoTimerFace() override { delete m_timer.data(); }
    QObject *object() override { return m_timer; }
    void start(int ms) override
    {
        m_timer->setInterval(std::chrono::milliseconds(ms));
        m_timer->start();
    }
    void stop() override { m_timer->stop(); }
    int expirations() const override { return static_cast<int>(m_timer->expirations()); }
    void onCall(std::function<void()> handler) override
    {
        QObject::disconnect(m_timer, &mmtimer::ChronoTimer::timeout, nullptr, nullptr);
        m_timer->callOnTimeout(m_timer, std::move(handler));
    }
    bool setPolicy(mmtimer::Timer::MissedTickPolicy policy, int limit,
                   std::chrono::nanoseconds tolerance) override
    {
        m_timer->setMissedTickPolicy(policy);
        m_timer->setBurstLimit(limit);
        m_timer->setDropTolerance(tolerance);
        return true;
    }
    void onMissed(std::function<void(int)> handler) override
    {
        QObject::connect(m_timer, &mmtimer::ChronoTimer::ticksMissed, m_timer,
                         std::move(handler));
    }
    Clock::time_point dueTime() const override { return m_timer->dueTime(); }
    qint64 tickIndex() const override { return m_timer->tickIndex(); }
    std::chrono::nanoseconds lateness() const override { return m_timer->lateness(); }
    mmtimer::TimerStatistics statistics() const override { return m_timer->statistics(); }
    bool isActive() const override { return m_timer->isActive(); }
    // The warnings are those of the timer beneath.
    QRegularExpression refusedStart() const override
    {
        return QRegularExpression(QStringLiteral(
            "^mmtimer::Timer::start: timeSetEventNs failed; the timer is not active$"));
    }
    const char *who() const override { return "mmtimer::ChronoTimer"; }
    Writes writes() override
    {
        mmtimer::ChronoTimer *t = m_timer;
        return {{"start", [t] { t->start(); }},
                {"stop", [t] { t->stop(); }},
                {"setInterval", [t] { t->setInterval(20ms); }},
                {"setInterval",
                 [t] {
                     t->setProperty("interval",
                                    QVariant::fromValue(std::chrono::nanoseconds(20ms)));
                 }},
                {"setSingleShot", [t] { t->setSingleShot(true); }},
                {"setTimerType", [t] { t->setTimerType(Qt::CoarseTimer); }},
                {"setMissedTickPolicy",
                 [t] { t->setMissedTickPolicy(mmtimer::Timer::MissedTickPolicy::Burst); }},
                {"setBurstLimit", [t] { t->setBurstLimit(3); }},
                {"setDropTolerance", [t] { t->setDropTolerance(5ms); }},
                {"resetStatistics", [t] { t->resetStatistics(); }},
                {"setLead", [t] { t->setLead(100us); }}};
    }
    Writes unknownValues() override
    {
        mmtimer::ChronoTimer *t = m_timer;
        return {{"setMissedTickPolicy",
                 [t] { t->setMissedTickPolicy(mmtimer::Timer::MissedTickPolicy(42)); }}};
    }
    // Its properties, with the interval in nanoseconds, and what mmtimer::Timer adds, which it
    // has as plain members.
    QString state() const override
    {
        return Face::state() +
               QStringLiteral(" interval=%1 policy=%2 limit=%3 tolerance=%4 lead=%5 calls=%6")
                   .arg(m_timer->interval().count())
                   .arg(int(m_timer->missedTickPolicy()))
                   .arg(m_timer->burstLimit())
                   .arg(m_timer->dropTolerance().count())
                   .arg(m_timer->lead().count())
                   .arg(m_timer->statistics().calls);
    }

private:
    QPointer<mmtimer::ChronoTimer> m_timer;
};
#endif

#if MMTIMER_TEST_QML_FACE
class QmlFace final : public Face {
public:
    QmlFace()
        : m_timer(new QmlMMTimer)
    {
        m_timer->setRepeating(true);
    }
    ~QmlFace() override { delete m_timer.data(); }
    QObject *object() override { return m_timer; }
    void start(int ms) override
    {
        m_timer->setInterval(ms);
        m_timer->setRunning(true);
    }
    void stop() override { m_timer->setRunning(false); }
    int expirations() const override { return static_cast<int>(m_timer->expirations()); }
    void onCall(std::function<void()> handler) override
    {
        QObject::disconnect(m_timer, &QmlMMTimer::triggered, nullptr, nullptr);
        QObject::connect(m_timer, &QmlMMTimer::triggered, m_timer, std::move(handler));
    }
    bool setPolicy(mmtimer::Timer::MissedTickPolicy policy, int limit,
                   std::chrono::nanoseconds tolerance) override
    {
        m_timer->setMissedTickPolicy(QmlMMTimer::MissedTickPolicy(policy));
        m_timer->setBurstLimit(limit);
        m_timer->setDropTolerance(int(tolerance.count() / 1000));
        return true;
    }
    void onMissed(std::function<void(int)> handler) override
    {
        QObject::connect(m_timer, &QmlMMTimer::ticksMissed, m_timer, std::move(handler));
    }
    // The type has no due time of its own: its timer's, as it triggers from it.
    Clock::time_point dueTime() const override
    {
        return m_timer->findChild<mmtimer::Timer *>()->dueTime();
    }
    qint64 tickIndex() const override { return qint64(m_timer->tickIndex()); }
    std::chrono::nanoseconds lateness() const override { return micros(m_timer->lateness()); }
    mmtimer::TimerStatistics statistics() const override
    {
        mmtimer::TimerStatistics statistics;
        statistics.calls = quint64(m_timer->callCount());
        statistics.ticks = quint64(m_timer->tickCount());
        statistics.missed = quint64(m_timer->missedCount());
        statistics.latenessP50 = micros(m_timer->latenessP50());
        statistics.latenessP99 = micros(m_timer->latenessP99());
        statistics.latenessMax = micros(m_timer->latenessMax());
        return statistics;
    }
    bool isActive() const override { return m_timer->isRunning(); }
    QRegularExpression refusedStart() const override
    {
        return QRegularExpression(
            QStringLiteral("could not start, so it is not running: timeSetEventNs failed$"));
    }
    const char *who() const override { return "MMTimer"; }
    Writes writes() override
    {
        QmlMMTimer *t = m_timer;
        return {{"setInterval", [t] { t->setInterval(20); }},
                {"setRunning", [t] { t->setRunning(false); }},
                {"setRepeating", [t] { t->setRepeating(false); }},
                {"setTriggeredOnStart", [t] { t->setTriggeredOnStart(true); }},
                {"setLead", [t] { t->setLead(100); }},
                {"setMissedTickPolicy", [t] { t->setMissedTickPolicy(QmlMMTimer::Burst); }},
                {"setBurstLimit", [t] { t->setBurstLimit(3); }},
                {"setDropTolerance", [t] { t->setDropTolerance(5000); }},
                {"setStatisticsEnabled", [t] { t->setStatisticsEnabled(false); }},
                {"setClock", [t] { t->setClock(QmlMMTimer::BootTimeClock); }},
                {"stop", [t] { t->stop(); }},
                {"restart", [t] { t->restart(); }},
                {"resetStatistics", [t] { t->resetStatistics(); }}};
    }
    Writes unknownValues() override
    {
        QmlMMTimer *t = m_timer;
        return {{"setMissedTickPolicy", [t] { t->setProperty("missedTickPolicy", 42); }},
                {"setClock", [t] { t->setProperty("clock", 42); }}};
    }
    QString state() const override
    {
        const auto *timer = m_timer->findChild<mmtimer::Timer *>();
        return Face::state() + QStringLiteral(" id=%1").arg(timer->timerId());
    }

private:
    static std::chrono::nanoseconds micros(double us)
    {
        return std::chrono::nanoseconds(std::llround(us * 1000.0));
    }

    QPointer<QmlMMTimer> m_timer;
};
#endif

std::unique_ptr<Face> makeFace(const QString &name)
{
    if (name == QLatin1String("TMMTimer"))
        return std::make_unique<MMTimerFace>();
    if (name == QLatin1String("mmtimer::Timer"))
        return std::make_unique<TimerFace>();
#if MMTIMER_HAS_BINDABLE
    if (name == QLatin1String("mmtimer::ChronoTimer"))
        return std::make_unique<ChronoTimerFace>();
#endif
#if MMTIMER_TEST_QML_FACE
    if (name == QLatin1String("MMTimer (QML)"))
        return std::make_unique<QmlFace>();
#endif
    return nullptr;
}

// The one event a face runs on the scripted service.
UINT liveEvent(const ScriptedTimerService &service)
{
    const QList<UINT> live = service.liveEvents();
    return live.size() == 1 ? live.front() : 0;
}

} // namespace

class TestFaces : public QObject {
    Q_OBJECT

private slots:
    void mergedAndCounted_data() { faces(); }
    void mergedAndCounted();
    void neverAfterAStop_data() { faces(); }
    void neverAfterAStop();
    void reentryIsBounded_data() { faces(); }
    void reentryIsBounded();
    void raisingHandlerIsReportedAndCalledAgain_data() { faces(); }
    void raisingHandlerIsReportedAndCalledAgain();
    void handlerMayDeleteItsTimer_data() { faces(); }
    void handlerMayDeleteItsTimer();
    void followsItsThread_data() { faces(); }
    void followsItsThread();
    void onTimeOnTheRealService_data() { faces(); }
    void onTimeOnTheRealService();
    void missedTicksAfterAStall_data();
    void missedTicksAfterAStall();
    void missedHandlerMayStopOrDelete_data();
    void missedHandlerMayStopOrDelete();
    void noMissedReportAfterACallThatStops_data() { policyFaces(); }
    void noMissedReportAfterACallThatStops();
    void slipRefusedStopsTheTimer_data() { policyFaces(); }
    void slipRefusedStopsTheTimer();
    void burstEndsAtAStop_data() { policyFaces(); }
    void burstEndsAtAStop();
    void burstRowFollowsAMove_data() { policyFaces(); }
    void burstRowFollowsAMove();
    void statisticsAgreeWithTheCalls_data() { policyFaces(); }
    void statisticsAgreeWithTheCalls();
    void writesFromAnotherThreadChangeNothing_data();
    void writesFromAnotherThreadChangeNothing();
    void unknownEnumValuesAreRefused_data();
    void unknownEnumValuesAreRefused();

private:
    static void faces()
    {
        QTest::addColumn<QString>("face");
        QTest::newRow("TMMTimer") << QStringLiteral("TMMTimer");
        QTest::newRow("mmtimer::Timer") << QStringLiteral("mmtimer::Timer");
#if MMTIMER_HAS_BINDABLE
        QTest::newRow("mmtimer::ChronoTimer") << QStringLiteral("mmtimer::ChronoTimer");
#endif
#if MMTIMER_TEST_QML_FACE
        QTest::newRow("MMTimer (QML)") << QStringLiteral("MMTimer (QML)");
#endif
    }
    // The faces with a missed-tick policy.
    static QStringList policyFaceNames()
    {
        QStringList names{QStringLiteral("mmtimer::Timer")};
#if MMTIMER_HAS_BINDABLE
        names << QStringLiteral("mmtimer::ChronoTimer");
#endif
#if MMTIMER_TEST_QML_FACE
        names << QStringLiteral("MMTimer (QML)");
#endif
        return names;
    }
    static void policyFaces()
    {
        QTest::addColumn<QString>("face");
        for (const QString &name : policyFaceNames())
            QTest::newRow(qPrintable(name)) << name;
    }
};

namespace {

using Policy = mmtimer::Timer::MissedTickPolicy;

// Fires id once per due time, in order, from a thread of its own, as the service would.
void fireDue(ScriptedTimerService &service, UINT id, const std::vector<Clock::time_point> &dues)
{
    std::thread([&] {
        for (const Clock::time_point due : dues)
            service.fire(
                id, std::chrono::duration_cast<std::chrono::nanoseconds>(due.time_since_epoch())
                        .count());
    }).join();
}

// What a call saw, as "expirations@index".
struct SeenCall {
    int expirations;
    qint64 index;
    Clock::time_point due;
    Clock::time_point returned;
};

QString describe(const std::vector<SeenCall> &calls)
{
    QStringList parts;
    for (const SeenCall &call : calls)
        parts << QStringLiteral("%1@%2").arg(call.expirations).arg(call.index);
    return parts.join(QLatin1Char(' '));
}

} // namespace

// Ticks that came while the thread was busy make one call, which says how many; every tick
// fired is counted once.
void TestFaces::mergedAndCounted()
{
    QFETCH(QString, face);
    ScriptedTimerService service;
    ScopedTimerService scope(service);
    const auto timer = makeFace(face);
    std::vector<int> calls;
    timer->onCall([&] { calls.push_back(timer->expirations()); });
    timer->start(1);
    const UINT id = liveEvent(service);
    QVERIFY(id != 0);

    fireFromThread(service, id, 5);
    QVERIFY(deliverPosted());
    QCOMPARE(calls, std::vector<int>{5});
    fireFromThread(service, id);
    QVERIFY(deliverPosted());
    QCOMPARE(calls, (std::vector<int>{5, 1}));
    QCOMPARE(timer->expirations(), 0); // outside a call
}

// Once the stop has returned, no tick of the stopped event calls, even one already queued; a
// restart starts from none, so its first call does not stand for the ticks the stop dropped.
void TestFaces::neverAfterAStop()
{
    QFETCH(QString, face);
    ScriptedTimerService service;
    ScopedTimerService scope(service);
    const auto timer = makeFace(face);
    std::vector<int> calls;
    timer->onCall([&] { calls.push_back(timer->expirations()); });
    timer->start(1);
    fireFromThread(service, liveEvent(service), 3);
    timer->stop();
    QVERIFY(deliverPosted());
    QVERIFY(calls.empty());
    QVERIFY(service.liveEvents().isEmpty());
    for (const auto &[period, count] : service.raised())
        QCOMPARE(count, 0);

    timer->start(1);
    fireFromThread(service, liveEvent(service), 1);
    QVERIFY(deliverPosted());
    QCOMPARE(calls, std::vector<int>{1});
}

// A handler that runs an event loop of its own is entered again by a new tick, never deeper
// than kMaxNesting; the calls then unwind and the next tick calls it again.
void TestFaces::reentryIsBounded()
{
    QFETCH(QString, face);
    ScriptedTimerService service;
    ScopedTimerService scope(service);
    const auto timer = makeFace(face);
    timer->start(1);
    const UINT id = liveEvent(service);
    int depth = 0;
    int maxDepth = 0;
    int calls = 0;
    timer->onCall([&] {
        ++calls;
        maxDepth = std::max(maxDepth, ++depth);
        for (int i = 0; i < 3; ++i) {
            fireFromThread(service, id);
            QVERIFY(deliverPosted(depth));
        }
        --depth;
    });
    fireFromThread(service, id);
    QVERIFY(deliverPosted());
    QCOMPARE(maxDepth, mmtimer::kMaxNesting);
    QCOMPARE(depth, 0);

    const int before = calls;
    timer->onCall([&] { ++calls; });
    fireFromThread(service, id);
    QVERIFY(deliverPosted());
    QCOMPARE(calls, before + 1);
}

// A handler that raises is reported, and the timer goes on: the next tick calls it again.
void TestFaces::raisingHandlerIsReportedAndCalledAgain()
{
    QFETCH(QString, face);
    ScriptedTimerService service;
    ScopedTimerService scope(service);
    ReportRecorder reports;
    const auto timer = makeFace(face);
    int calls = 0;
    timer->onCall([&] {
        if (++calls == 1)
            throw std::runtime_error("handler failed");
    });
    timer->start(1);
    const UINT id = liveEvent(service);
    fireFromThread(service, id);
    QVERIFY(deliverPosted());
    QCOMPARE(reports.reports.size(), 1);
    QCOMPARE(reports.reports[0].message, QStringLiteral("handler failed"));
    fireFromThread(service, id);
    QVERIFY(deliverPosted());
    QVERIFY(calls >= 2);
    QCOMPARE(reports.reports.size(), 1);
    QCOMPARE(liveEvent(service), id);
}

// A handler may delete its timer: the event stops with it, and nothing is called after.
void TestFaces::handlerMayDeleteItsTimer()
{
    QFETCH(QString, face);
    ScriptedTimerService service;
    ScopedTimerService scope(service);
    const auto timer = makeFace(face);
    QPointer<QObject> object = timer->object();
    int calls = 0;
    timer->onCall([&] {
        ++calls;
        delete object.data();
    });
    timer->start(1);
    const UINT id = liveEvent(service);
    fireFromThread(service, id);
    QVERIFY(deliverPosted());
    QCOMPARE(calls, 1);
    QVERIFY(object.isNull());
    QVERIFY(service.liveEvents().isEmpty());
    QVERIFY(!service.fire(id));
}

// A running timer moved to another thread keeps its event; its calls come there.
void TestFaces::followsItsThread()
{
    QFETCH(QString, face);
    ScriptedTimerService service;
    ScopedTimerService scope(service);
    Worker worker;
    auto timer = makeFace(face);
    timer->start(1);
    const UINT id = liveEvent(service);
    timer->object()->moveToThread(worker.thread());
    std::atomic<int> onWorker{0};
    std::atomic<int> elsewhere{0};
    // Set there, so that ThreadSanitizer sees the handler's data handed over.
    worker.run([&] {
        timer->onCall(
            [&] { ++(QThread::currentThread() == worker.thread() ? onWorker : elsewhere); });
    });
    fireFromThread(service, id, 2);
    QVERIFY(waitFor([&] { return onWorker.load() >= 1; }));
    worker.run([&] { timer.reset(); });
    QCOMPARE(elsewhere.load(), 0);
    QVERIFY(service.liveEvents().isEmpty());
}

// On the real service: no call comes before the due time of the latest tick it stands for, and
// the calls stand for the ticks fired, each once.
void TestFaces::onTimeOnTheRealService()
{
    QFETCH(QString, face);
    CheckingTimerService service;
    ScopedTimerService scope(service);
    const auto timer = makeFace(face);
    struct Call {
        std::int64_t startNs;
        int expirations;
    };
    std::vector<Call> calls;
    calls.reserve(1024);
    timer->onCall([&] {
        calls.push_back(
            {std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
                 .count(),
             timer->expirations()});
    });
    timer->start(2);
    QVERIFY(waitFor([&] { return calls.size() >= 20; }));
    timer->stop();
    QCOMPARE(service.lateCallbacks(), 0);
    QCOMPARE(service.misplacedTicks(), 0);

    const CheckingTimerService::Event &event = *service.events().back();
    const std::int64_t firstDue = event.firstDueNs.load();
    const std::int64_t period = event.periodNs.count();
    int taken = 0;
    for (const Call &call : calls) {
        QVERIFY(call.expirations >= 1);
        taken += call.expirations;
        const std::int64_t due = firstDue + std::int64_t(taken - 1) * period;
        if (call.startNs < due)
            QFAIL(qPrintable(QStringLiteral("a call standing for tick %1 came %2 ns before it")
                                 .arg(taken - 1)
                                 .arg(due - call.startNs)));
    }
    QVERIFY(taken <= event.fired.load());
}

// The owner's thread stalls for five periods while the service fires ticks 0 to 4 (or, as after
// a stall longer than kStallBound, only tick 4: the service passed the others over). What the
// handler sees then is the policy's; the tick after it comes on the schedule the policy keeps.
void TestFaces::missedTicksAfterAStall_data()
{
    QTest::addColumn<QString>("face");
    QTest::addColumn<Policy>("policy");
    QTest::addColumn<int>("limit");
    QTest::addColumn<int>("toleranceMs");
    QTest::addColumn<bool>("passedOver"); // the service fired tick 4 only
    QTest::addColumn<QString>("seen");    // the calls, as expirations@index
    QTest::addColumn<int>("missed");
    // Period 100 ms: a tolerance of 90 ms keeps the latest tick, late by the stall's end only,
    // and drops the one before it, late by a period more.
    struct Row {
        const char *name;
        Policy policy;
        int limit;
        int toleranceMs;
        bool passedOver;
        const char *seen;
        int missed;
    };
    const Row rows[] = {
        {"Merge", Policy::Merge, 16, 1, false, "5@4", 0},
        {"Merge, passed over", Policy::Merge, 16, 1, true, "1@4", 4},
        {"Burst", Policy::Burst, 16, 1, false, "1@0 1@1 1@2 1@3 1@4", 0},
        {"Burst, limit 3", Policy::Burst, 3, 1, false, "3@2 1@3 1@4", 0},
        {"Burst, passed over", Policy::Burst, 16, 1, true, "1@4", 4},
        {"DropLate, keeps the latest", Policy::DropLate, 16, 90, false, "1@4", 4},
        {"DropLate, drops all", Policy::DropLate, 16, 0, false, "", 5},
        {"DropLate, keeps all", Policy::DropLate, 16, 60000, false, "5@4", 0},
        {"DropLate, passed over", Policy::DropLate, 16, 90, true, "1@4", 4},
        {"Slip", Policy::Slip, 16, 1, false, "5@4", 0},
        {"Slip, passed over", Policy::Slip, 16, 1, true, "1@4", 4},
    };
    for (const QString &face : policyFaceNames()) {
        for (const Row &row : rows)
            QTest::addRow("%s: %s", qPrintable(face), row.name)
                << face << row.policy << row.limit << row.toleranceMs << row.passedOver
                << QString::fromLatin1(row.seen) << row.missed;
    }
}

void TestFaces::missedTicksAfterAStall()
{
    QFETCH(QString, face);
    QFETCH(Policy, policy);
    QFETCH(int, limit);
    QFETCH(int, toleranceMs);
    QFETCH(bool, passedOver);
    QFETCH(QString, seen);
    QFETCH(int, missed);
    constexpr auto period = 100ms;
    ScriptedTimerService service;
    ScopedTimerService scope(service);
    const auto timer = makeFace(face);
    QVERIFY(timer->setPolicy(policy, limit, std::chrono::milliseconds(toleranceMs)));
    std::vector<SeenCall> calls;
    timer->onCall([&] {
        calls.push_back({timer->expirations(), timer->tickIndex(), timer->dueTime(), {}});
        calls.back().returned = service.now();
    });
    std::vector<int> reported;
    timer->onMissed([&](int count) { reported.push_back(count); });
    timer->start(int(period.count()));
    const UINT id = liveEvent(service);
    QVERIFY(id != 0);
    const Clock::time_point first = service.firstDue(id);
    const auto due = [&](int k) {
        return first + k * period;
    };

    // The stall: ticks 0 to 4 fire while the owner's thread is busy; it comes back to its event
    // loop 1 ms after the last of them, on the service's clock, which the test holds.
    std::vector<Clock::time_point> fired;
    for (int k = passedOver ? 4 : 0; k <= 4; ++k)
        fired.push_back(due(k));
    fireDue(service, id, fired);
    service.setNow(due(4) + 1ms);
    QVERIFY(deliverPosted());
    QCOMPARE(describe(calls), seen);
    for (const SeenCall &call : calls)
        QCOMPARE(call.due, due(int(call.index)));
    QCOMPARE(std::accumulate(reported.begin(), reported.end(), 0), missed);
    QCOMPARE(int(reported.size()), missed > 0 ? 1 : 0);
    QCOMPARE(timer->statistics().missed, quint64(missed));

    // Afterwards: tick 5, on the schedule kept, or on Slip's new phase of the same event.
    const UINT nextId = id;
    Clock::time_point nextDue = due(5);
    QCOMPARE(liveEvent(service), id);
    if (policy == Policy::Slip) {
        nextDue = calls.back().returned + period; // the clock held still meanwhile
        QVERIFY(service.calls().contains(QStringLiteral("timeReanchorEvent(%1)").arg(id)));
        QVERIFY(!service.calls().contains(QStringLiteral("timeKillEvent(%1)").arg(id)));
    }
    const std::size_t before = calls.size();
    service.setNow(nextDue);
    fireDue(service, nextId, {nextDue});
    QVERIFY(deliverPosted());
    QCOMPARE(calls.size(), before + 1);
    QCOMPARE(calls.back().expirations, 1);
    QCOMPARE(calls.back().index, qint64(5));
    QCOMPARE(calls.back().due, nextDue);
    QCOMPARE(int(reported.size()), missed > 0 ? 1 : 0); // nothing more missed

    const mmtimer::TimerStatistics statistics = timer->statistics();
    QCOMPARE(statistics.calls, quint64(calls.size()));
    int ticks = 0;
    for (const SeenCall &call : calls)
        ticks += call.expirations;
    QCOMPARE(statistics.ticks, quint64(ticks));
    QCOMPARE(statistics.missed, quint64(missed));
}

// ticksMissed() comes after the call of the tick that follows the missed ones; its handler may
// stop or delete the timer, and nothing touches the deleted timer after it.
void TestFaces::missedHandlerMayStopOrDelete_data()
{
    QTest::addColumn<QString>("face");
    QTest::addColumn<bool>("deletes");
    for (const QString &face : policyFaceNames()) {
        QTest::addRow("%s: stops", qPrintable(face)) << face << false;
        QTest::addRow("%s: deletes", qPrintable(face)) << face << true;
    }
}

void TestFaces::missedHandlerMayStopOrDelete()
{
    QFETCH(QString, face);
    QFETCH(bool, deletes);
    ScriptedTimerService service;
    ScopedTimerService scope(service);
    auto timer = makeFace(face);
    QPointer<QObject> object = timer->object();
    std::vector<int> seen; // calls as 0, reports as their count
    timer->onCall([&] { seen.push_back(0); });
    timer->onMissed([&](int count) {
        seen.push_back(count);
        if (deletes)
            delete object.data();
        else
            timer->stop();
    });
    timer->start(10);
    const UINT id = liveEvent(service);
    // A tick with nine passed over before it, then one more queued behind it.
    const Clock::time_point first = service.firstDue(id);
    fireDue(service, id, {first + 9 * 10ms});
    QVERIFY(deliverPosted());
    QCOMPARE(seen, (std::vector<int>{0, 9}));
    QCOMPARE(object.isNull(), deletes);
    QVERIFY(service.liveEvents().isEmpty());
    QVERIFY(!service.fire(id));
}

// A call that stops its timer ends the run: the ticks missed before it are counted, but no
// ticksMissed() follows a stop.
void TestFaces::noMissedReportAfterACallThatStops()
{
    QFETCH(QString, face);
    ScriptedTimerService service;
    ScopedTimerService scope(service);
    const auto timer = makeFace(face);
    int calls = 0;
    int reports = 0;
    timer->onCall([&] {
        ++calls;
        timer->stop();
    });
    timer->onMissed([&](int) { ++reports; });
    timer->start(10);
    const UINT id = liveEvent(service);
    fireDue(service, id, {service.firstDue(id) + 9 * 10ms}); // nine passed over
    QVERIFY(deliverPosted());
    QCOMPARE(calls, 1);
    QCOMPARE(reports, 0);
    QCOMPARE(timer->statistics().missed, quint64(9));
}

// Slip's re-anchor refused by the service: a refused start's warning naming it, the timer
// inactive (and the QML type's running false), nothing left at the service.
void TestFaces::slipRefusedStopsTheTimer()
{
    QFETCH(QString, face);
    ScriptedTimerService service;
    ScopedTimerService scope(service);
    const auto timer = makeFace(face);
    QVERIFY(timer->setPolicy(Policy::Slip, 16, 1ms));
    int calls = 0;
    timer->onCall([&] { ++calls; });
    timer->start(10);
    const UINT id = liveEvent(service);
    const Clock::time_point first = service.firstDue(id);
    service.script(ScriptedTimerService::ReanchorEvent, MMSYSERR_INVALPARAM);
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral(
                             "timeReanchorEvent\\(%1\\) failed \\(11\\)")
                                                .arg(id)));
    fireDue(service, id, {first, first + 10ms}); // two ticks in one call: late
    QVERIFY(deliverPosted());
    QCOMPARE(calls, 1);
    QVERIFY(waitFor([&] { return !timer->isActive(); }));
    QVERIFY(service.liveEvents().isEmpty());
    for (const auto &[period, count] : service.raised())
        QCOMPARE(count, 0);
}

// A handler that stops its timer in the middle of a row of Burst calls ends the row.
void TestFaces::burstEndsAtAStop()
{
    QFETCH(QString, face);
    ScriptedTimerService service;
    ScopedTimerService scope(service);
    const auto timer = makeFace(face);
    QVERIFY(timer->setPolicy(Policy::Burst, 16, 1ms));
    std::vector<qint64> indexes;
    timer->onCall([&] {
        indexes.push_back(timer->tickIndex());
        if (indexes.size() == 2)
            timer->stop();
    });
    timer->start(10);
    const UINT id = liveEvent(service);
    const Clock::time_point first = service.firstDue(id);
    fireDue(service, id, {first, first + 10ms, first + 20ms, first + 30ms});
    QVERIFY(deliverPosted());
    QCOMPARE(indexes, (std::vector<qint64>{0, 1}));
}

// A handler that moves its timer to another thread in the middle of a Burst row: the rest of
// the row comes on the new thread, none of it on the old one, every tick once.
void TestFaces::burstRowFollowsAMove()
{
    QFETCH(QString, face);
    ScriptedTimerService service;
    ScopedTimerService scope(service);
    Worker worker;
    auto timer = makeFace(face);
    QVERIFY(timer->setPolicy(Policy::Burst, 16, 1ms));
    std::mutex mutex;
    std::vector<std::pair<qint64, bool>> calls; // index, on the worker
    QThread *const home = QThread::currentThread();
    timer->onCall([&] {
        std::lock_guard lock(mutex);
        calls.emplace_back(timer->tickIndex(), QThread::currentThread() == worker.thread());
        if (calls.size() == 2 && QThread::currentThread() == home)
            timer->object()->moveToThread(worker.thread());
    });
    timer->start(10);
    const UINT id = liveEvent(service);
    const Clock::time_point first = service.firstDue(id);
    fireDue(service, id, {first, first + 10ms, first + 20ms, first + 30ms, first + 40ms});
    QVERIFY(deliverPosted());
    QVERIFY(waitFor([&] {
        std::lock_guard lock(mutex);
        return calls.size() >= 5;
    }));
    worker.run([&] { timer->stop(); });
    std::lock_guard lock(mutex);
    const std::vector<std::pair<qint64, bool>> expected{
        {0, false}, {1, false}, {2, true}, {3, true}, {4, true}};
    QCOMPARE(calls, expected);
    worker.run([&] { timer.reset(); });
}

// On the real service: the statistics agree with a record of the same calls' lateness() within
// the histogram's resolution, and count every call and tick.
void TestFaces::statisticsAgreeWithTheCalls()
{
    QFETCH(QString, face);
    CheckingTimerService service;
    ScopedTimerService scope(service);
    const auto timer = makeFace(face);
    QVERIFY(timer->setPolicy(Policy::Merge, 16, 1ms));
    std::vector<std::int64_t> lateness;
    lateness.reserve(1024);
    int ticks = 0;
    timer->onCall([&] {
        lateness.push_back(timer->lateness().count());
        QCOMPARE(timer->lateness(), timer->lateness()); // fixed for the call
        ticks += timer->expirations();
        // Now and then a slow call, so the tail is not empty.
        if (lateness.size() % 10 == 0)
            std::this_thread::sleep_for(3ms);
    });
    timer->start(2);
    QVERIFY(waitFor([&] { return lateness.size() >= 200; }));
    timer->stop();
    const mmtimer::TimerStatistics statistics = timer->statistics();
    QCOMPARE(statistics.calls, quint64(lateness.size()));
    QCOMPARE(statistics.ticks, quint64(ticks));
    QCOMPARE(statistics.missed, quint64(0));

    std::sort(lateness.begin(), lateness.end());
    const auto rank = [&](double p) {
        const auto n = lateness.size();
        const auto r = std::clamp<std::size_t>(std::size_t(std::ceil(p * double(n))), 1, n);
        return std::chrono::nanoseconds(lateness[r - 1]);
    };
    using mmtimer::detail::LatenessHistogram;
    const auto near = [](std::chrono::nanoseconds read, std::chrono::nanoseconds exact) {
        // The QML face reads microseconds as a double: a nanosecond of rounding.
        return std::chrono::abs(read - exact) <=
               LatenessHistogram::resolutionAt(exact) + std::chrono::nanoseconds(1);
    };
    QVERIFY2(near(statistics.latenessP50, rank(0.50)),
             qPrintable(QStringLiteral("p50 %1 ns, exact %2 ns")
                            .arg(statistics.latenessP50.count())
                            .arg(rank(0.50).count())));
    QVERIFY2(near(statistics.latenessP99, rank(0.99)),
             qPrintable(QStringLiteral("p99 %1 ns, exact %2 ns")
                            .arg(statistics.latenessP99.count())
                            .arg(rank(0.99).count())));
    QVERIFY(std::chrono::abs(statistics.latenessMax - std::chrono::nanoseconds(lateness.back())) <=
            std::chrono::nanoseconds(1));
}

namespace {

// A running face at 5 ms with a handler, after one tick taken, so that every writer has
// something to change.
std::unique_ptr<Face> busyFace(const QString &name, ScriptedTimerService &service)
{
    auto timer = makeFace(name);
    timer->onCall([] {});
    timer->start(5);
    fireFromThread(service, liveEvent(service));
    if (!deliverPosted())
        qFatal("the tick before the writes was not delivered");
    return timer;
}

// The rows of a table of writers: "face: writer #n", with the face and the writer's index.
void writerRows(const QStringList &faces, Face::Writes (Face::*list)())
{
    QTest::addColumn<QString>("face");
    QTest::addColumn<int>("writer");
    for (const QString &name : faces) {
        const auto face = makeFace(name);
        const Face::Writes writes = (face.get()->*list)();
        for (std::size_t i = 0; i < writes.size(); ++i)
            QTest::addRow("%s: %s #%d", qPrintable(name), writes[i].first, int(i))
                << name << int(i);
    }
}

} // namespace

// A write from a thread that does not own the timer warns, naming the class and the writer, and
// changes nothing: no property, no handler, no call to the service.
void TestFaces::writesFromAnotherThreadChangeNothing_data()
{
    QStringList names{QStringLiteral("TMMTimer")};
    names << policyFaceNames();
    writerRows(names, &Face::writes);
}

void TestFaces::writesFromAnotherThreadChangeNothing()
{
    QFETCH(QString, face);
    QFETCH(int, writer);
    ScriptedTimerService service;
    ScopedTimerService scope(service);
    const auto timer = busyFace(face, service);
    const auto [method, write] = timer->writes()[std::size_t(writer)];
    const QString before = timer->state();
    const qsizetype serviceCalls = service.calls().size();
    QTest::ignoreMessage(QtWarningMsg,
                         qPrintable(QStringLiteral("%1::%2: called from another thread than the "
                                                   "timer's; the write is ignored")
                                        .arg(QLatin1String(timer->who()), QLatin1String(method))));
    std::thread(write).join();
    QVERIFY(deliverPosted());
    QCOMPARE(timer->state(), before);
    QCOMPARE(service.calls().size(), serviceCalls);
}

// A value outside its enum (an integer cast to it, as QML or a static_cast gives) warns and is
// refused, on the owner's thread too.
void TestFaces::unknownEnumValuesAreRefused_data()
{
    writerRows(policyFaceNames(), &Face::unknownValues);
}

void TestFaces::unknownEnumValuesAreRefused()
{
    QFETCH(QString, face);
    QFETCH(int, writer);
    ScriptedTimerService service;
    ScopedTimerService scope(service);
    const auto timer = busyFace(face, service);
    const auto [method, write] = timer->unknownValues()[std::size_t(writer)];
    const QString before = timer->state();
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^%1::%2: 42 is not a \\w+ "
                                                                         "value; the write is ignored$")
                                                              .arg(QRegularExpression::escape(QLatin1String(timer->who())),
                                                                   QLatin1String(method))));
    write();
    QCOMPARE(timer->state(), before);
}

QTEST_GUILESS_MAIN(TestFaces)
#include "tst_faces.moc"
