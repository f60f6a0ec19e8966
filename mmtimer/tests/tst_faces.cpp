// The delivery rules every face of the timer shares, written once and run over each face:
// TMMTimer, mmtimer::Timer and, where the build has the QML module, the MMTimer QML type. Each
// face is driven through a small adapter; what a face does only its own way stays in its own
// tests.
#include "TestSupport.h"

#include <platform/testing/Worker.h>

#include <mmtimer/Limits.h>
#include <mmtimer/Timer.h>

#if MMTIMER_TEST_QML_FACE
#include <QmlMMTimer.h>
#endif

#include <QPointer>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>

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
    virtual int expirations() const = 0;
    virtual void onCall(std::function<void()> handler) = 0;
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
    int expirations() const override { return m_timer->expirations(); }
    void onCall(std::function<void()> handler) override
    {
        QObject::disconnect(m_timer, &mmtimer::Timer::timeout, nullptr, nullptr);
        QObject::connect(m_timer, &mmtimer::Timer::timeout, m_timer, std::move(handler));
    }

private:
    QPointer<mmtimer::Timer> m_timer;
};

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
    int expirations() const override { return m_timer->expirations(); }
    void onCall(std::function<void()> handler) override
    {
        QObject::disconnect(m_timer, &QmlMMTimer::triggered, nullptr, nullptr);
        QObject::connect(m_timer, &QmlMMTimer::triggered, m_timer, std::move(handler));
    }

private:
    QPointer<QmlMMTimer> m_timer;
};
#endif

std::unique_ptr<Face> makeFace(const QString &name)
{
    if (name == QLatin1String("TMMTimer"))
        return std::make_unique<MMTimerFace>();
    if (name == QLatin1String("mmtimer::Timer"))
        return std::make_unique<TimerFace>();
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

private:
    static void faces()
    {
        QTest::addColumn<QString>("face");
        QTest::newRow("TMMTimer") << QStringLiteral("TMMTimer");
        QTest::newRow("mmtimer::Timer") << QStringLiteral("mmtimer::Timer");
#if MMTIMER_TEST_QML_FACE
        QTest::newRow("MMTimer (QML)") << QStringLiteral("MMTimer (QML)");
#endif
    }
};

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

QTEST_GUILESS_MAIN(TestFaces)
#include "tst_faces.moc"
