// A thread's own wake, alone: its records come on the thread that made the event, in order, on
// the schedule and never before it; owed ticks come in one delivery, a stall's as one record;
// coarse windows share wakes; kills hold from inside a callback and from other threads, also after the
// thread ended; a thread without an event dispatcher has none. Counts and order only.
#include <platform/ThreadWake.h>
#include <platform/TimerService_p.h>
#include <platform/testing/Wait.h>
#include <platform/testing/Worker.h>

#include <QCoreApplication>
#include <QTest>
#include <QThread>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

using namespace platform;
using platform::testing::waitFor;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Every record one event got, as its thread saw it, and the deliveries that handed them over.
struct Log {
    struct Entry {
        TickInfo tick;
        Clock::time_point at; // read first thing in the callback
        QThread *thread;
        int delivery; // the deliveries before it
    };
    std::vector<Entry> entries;
    int deliveries = 0;
    std::function<void()> then; // run at each delivery, if set

    static void callback(UINT, UINT msg, DWORD_PTR user, DWORD_PTR dw1, DWORD_PTR)
    {
        const Clock::time_point now = Clock::now();
        auto *log = reinterpret_cast<Log *>(user);
        if (msg == TIME_DELIVER) {
            ++log->deliveries;
            if (log->then)
                log->then();
            return;
        }
        if (msg == 0)
            log->entries.push_back({tickOf(dw1), now, QThread::currentThread(), log->deliveries});
    }
    DWORD_PTR user() { return reinterpret_cast<DWORD_PTR>(this); }
    std::uint64_t ticks() const
    {
        std::uint64_t n = 0;
        for (const Entry &e : entries)
            n += e.tick.ticks;
        return n;
    }
};

EventRequest requestFor(Log &log, std::chrono::nanoseconds period,
                        Accuracy accuracy = Accuracy::Precise, Clock::time_point firstDue = {})
{
    EventRequest request;
    request.period = period;
    request.firstDue = firstDue == Clock::time_point{} ? Clock::now() + period : firstDue;
    request.accuracy = accuracy;
    request.callback = Log::callback;
    request.user = log.user();
    return request;
}

// Each record on the thread (any, for none), never before its due time, of the tick its index
// says (due that many periods after the first), each index the one before it plus the ticks
// it stands for: none lost, none doubled.
void checkOnSchedule(const Log &log, Clock::time_point firstDue, std::chrono::nanoseconds period,
                     QThread *thread)
{
    std::int64_t index = -1;
    for (const Log::Entry &e : log.entries) {
        if (thread)
            QCOMPARE(e.thread, thread);
        QVERIFY(e.at >= e.tick.steadyDue);
        QVERIFY(e.tick.ticks >= 1);
        QCOMPARE(e.tick.steadyDue - firstDue, period * static_cast<std::int64_t>(e.tick.index));
        QCOMPARE(static_cast<std::int64_t>(e.tick.index),
                 index + static_cast<std::int64_t>(e.tick.ticks));
        index = static_cast<std::int64_t>(e.tick.index);
    }
}

} // namespace

Q_DECLARE_METATYPE(platform::Accuracy) // a column type (Qt 5 asks for it)

class TestThreadWake : public QObject {
    Q_OBJECT

private slots:
    void ticksOnTheThreadOnSchedule_data();
    void ticksOnTheThreadOnSchedule();
    void owedTicksComeInOneDelivery();
    void stallPassesOver();
    void coarseWindowsShareWakes_data();
    void coarseWindowsShareWakes();
    void killFromInsideACallback();
    void killFromAnotherThreadAndAfterTheThreadEnded();
    void detachAndAttachKeepThePhase();
    void noDispatcherNoWake();
};

void TestThreadWake::ticksOnTheThreadOnSchedule_data()
{
    QTest::addColumn<qint64>("periodNs");
    QTest::addColumn<Accuracy>("accuracy");
    QTest::newRow("precise 1 ms") << qint64(1'000'000) << Accuracy::Precise;
    QTest::newRow("precise 16.666667 ms") << qint64(16'666'667) << Accuracy::Precise;
    QTest::newRow("coarse 2 ms") << qint64(2'000'000) << Accuracy::Coarse;
    QTest::newRow("very coarse 300 ms") << qint64(300'000'000) << Accuracy::VeryCoarse;
}

// On the main thread and on a worker's, with its own wake.
void TestThreadWake::ticksOnTheThreadOnSchedule()
{
    QFETCH(qint64, periodNs);
    QFETCH(Accuracy, accuracy);
    const std::chrono::nanoseconds period(periodNs);
    const std::uint64_t want = period < 100ms ? 40 : 5;

    Log log;
    const EventRequest request = requestFor(log, period, accuracy);
    const UINT id = threadCreateEvent(request);
    QVERIFY(id >= (1u << 30));
    QVERIFY(waitFor([&] { return log.ticks() >= want; }));
    QCOMPARE(threadKillEvent(id), TIMERR_NOERROR);
    checkOnSchedule(log, *request.firstDue, period, QThread::currentThread());
    // At most one delivery a record (fewer when the thread was late); very coarse ticks, which
    // a second's wake takes together, always fewer.
    QVERIFY(log.deliveries <= static_cast<int>(log.entries.size()));
    if (accuracy == Accuracy::VeryCoarse)
        QVERIFY(log.deliveries < static_cast<int>(log.entries.size()));
    if (accuracy == Accuracy::VeryCoarse)
        for (const Log::Entry &e : log.entries) // at the whole second, or in the ms before it
            QVERIFY(e.at >= latestFire(Accuracy::VeryCoarse, e.tick.steadyDue, period) - 1ms);

    platform::testing::Worker worker;
    Log there;
    EventRequest thereRequest;
    UINT thereId = 0;
    worker.run([&] {
        thereRequest = requestFor(there, period, accuracy);
        thereId = threadCreateEvent(thereRequest);
    });
    QVERIFY(thereId != 0 && thereId != id);
    std::atomic<std::uint64_t> ticks{0};
    while (ticks < want) {
        worker.run([&] { ticks = there.ticks(); });
        std::this_thread::sleep_for(5ms);
    }
    worker.run([&] { QCOMPARE(threadKillEvent(thereId), TIMERR_NOERROR); });
    checkOnSchedule(there, *thereRequest.firstDue, period, worker.thread());
}

// The thread busy for many periods: the ticks owed come in one wake, each its own record, and
// are handed over together, in one delivery; the schedule goes on on its phase.
void TestThreadWake::owedTicksComeInOneDelivery()
{
    Log log;
    const EventRequest request = requestFor(log, 2ms);
    const UINT id = threadCreateEvent(request);
    QVERIFY(waitFor([&] { return log.ticks() >= 2; }));
    std::this_thread::sleep_for(40ms); // 20 periods without the event loop
    const std::size_t before = log.entries.size();
    const int delivery = log.deliveries;
    QVERIFY(waitFor([&] { return log.deliveries > delivery + 5; }));
    threadKillEvent(id);
    std::size_t together = 0;
    for (std::size_t i = before; i < log.entries.size(); ++i)
        together += log.entries[i].delivery == delivery;
    QVERIFY2(together >= 15, qPrintable(QString::number(together)));
    checkOnSchedule(log, *request.firstDue, 2ms, QThread::currentThread());
}

// Beyond kStallBound the latest tick owed stands for them all: one record, counting those
// passed over, on the phase.
void TestThreadWake::stallPassesOver()
{
    Log log;
    const EventRequest request = requestFor(log, 10ms);
    const UINT id = threadCreateEvent(request);
    QVERIFY(waitFor([&] { return log.ticks() >= 1; }));
    std::this_thread::sleep_for(kStallBound + 200ms);
    const std::size_t before = log.entries.size();
    QVERIFY(waitFor([&] { return log.entries.size() > before + 1; }));
    threadKillEvent(id);
    const TickInfo &caught = log.entries[before].tick;
    QVERIFY(caught.passedOver >= 100);
    QCOMPARE(caught.ticks, caught.passedOver + 1);
    QVERIFY(log.entries[before + 1].delivery > log.entries[before].delivery);
    checkOnSchedule(log, *request.firstDue, 10ms, QThread::currentThread());
}

void TestThreadWake::coarseWindowsShareWakes_data()
{
    QTest::addColumn<Accuracy>("accuracy");
    QTest::newRow("coarse") << Accuracy::Coarse;
    QTest::newRow("very coarse") << Accuracy::VeryCoarse;
}

// Ten events of 100 ms due 0.3 ms apart: every tick's window holds the others', so they share
// the wakes, and still none comes before its due time.
void TestThreadWake::coarseWindowsShareWakes()
{
    QFETCH(Accuracy, accuracy);
    constexpr int kEvents = 10;
    std::vector<Log> logs(kEvents);
    std::vector<EventRequest> requests;
    std::vector<UINT> ids;
    const Clock::time_point first = Clock::now() + 100ms;
    for (int i = 0; i < kEvents; ++i) {
        requests.push_back(
            requestFor(logs[static_cast<std::size_t>(i)], 100ms, accuracy, first + i * 300us));
        ids.push_back(threadCreateEvent(requests.back()));
        QVERIFY(ids.back() != 0);
    }
    const std::uint64_t wakesBefore = threadWakeStats().wakes;
    const auto allHave = [&](std::uint64_t n) {
        for (const Log &log : logs)
            if (log.ticks() < n)
                return false;
        return true;
    };
    QVERIFY(waitFor([&] { return allHave(accuracy == Accuracy::Coarse ? 8 : 12); }));
    const std::uint64_t wakes = threadWakeStats().wakes - wakesBefore;
    std::size_t records = 0;
    for (int i = 0; i < kEvents; ++i) {
        threadKillEvent(ids[static_cast<std::size_t>(i)]);
        const Log &log = logs[static_cast<std::size_t>(i)];
        checkOnSchedule(log, *requests[static_cast<std::size_t>(i)].firstDue, 100ms,
                        QThread::currentThread());
        records += log.entries.size();
    }
    // Precise, each would wake on its own; the test's own waits add a few wakes of their own.
    QVERIFY2(wakes * 4 <= records,
             qPrintable(QStringLiteral("%1 wakes for %2 records").arg(wakes).arg(records)));
}

// A delivery that kills its own event and the next one due with it: neither is handed anything
// again (the other's record of that wake is counted, never delivered), and the wake goes on for
// the others.
void TestThreadWake::killFromInsideACallback()
{
    Log a, b, c;
    const Clock::time_point due = Clock::now() + 5ms;
    const UINT idA = threadCreateEvent(requestFor(a, 5ms, Accuracy::Precise, due));
    const UINT idB = threadCreateEvent(requestFor(b, 5ms, Accuracy::Precise, due));
    const UINT idC = threadCreateEvent(requestFor(c, 5ms, Accuracy::Precise, due));
    a.then = [&] {
        QCOMPARE(threadKillEvent(idA), TIMERR_NOERROR);
        QCOMPARE(threadKillEvent(idB), TIMERR_NOERROR);
    };
    QVERIFY(waitFor([&] { return c.deliveries >= 5; }));
    QCOMPARE(a.deliveries, 1);
    QCOMPARE(b.deliveries, 0); // due with a, after it in creation order
    QCOMPARE(b.entries.size(), std::size_t(1));
    QCOMPARE(threadKillEvent(idA), MMSYSERR_INVALPARAM);
    QCOMPARE(threadKillEvent(idC), TIMERR_NOERROR);
}

// From another thread while the event's thread runs, and once it has ended: the kill holds, and
// an ended thread's events never fire.
void TestThreadWake::killFromAnotherThreadAndAfterTheThreadEnded()
{
    const int eventsBefore = threadWakeStats().activeEvents;
    const int threadsBefore = threadWakeStats().threads;
    auto worker = std::make_unique<platform::testing::Worker>();
    Log running, ended;
    UINT idRunning = 0, idEnded = 0;
    worker->run([&] {
        idRunning = threadCreateEvent(requestFor(running, 1ms));
        idEnded = threadCreateEvent(requestFor(ended, 1ms));
    });
    QCOMPARE(threadWakeStats().threads, threadsBefore + 1);
    std::atomic<std::size_t> seen{0};
    while (seen < 3) {
        worker->run([&] { seen = running.entries.size(); });
        std::this_thread::sleep_for(2ms);
    }
    QCOMPARE(threadKillEvent(idRunning), TIMERR_NOERROR); // from here, while it ticks
    std::size_t after = 0;
    worker->run([&] { after = running.entries.size(); });
    std::this_thread::sleep_for(20ms);
    worker->run([&] { QCOMPARE(running.entries.size(), after); });

    worker->stop(); // the thread ends, its wake with it; its event stays to be killed
    QCOMPARE(threadWakeStats().threads, threadsBefore);
    QCOMPARE(threadWakeStats().activeEvents, eventsBefore + 1);
    const std::size_t endedSeen = ended.entries.size();
    std::this_thread::sleep_for(20ms);
    QCOMPARE(ended.entries.size(), endedSeen);
    QCOMPARE(threadKillEvent(idEnded), TIMERR_NOERROR);
    QCOMPARE(threadKillEvent(idEnded), MMSYSERR_INVALPARAM);
    QCOMPARE(threadWakeStats().activeEvents, eventsBefore);
    worker.reset();
}

// What a move does: the event leaves one thread and is added on another with its identifier,
// its phase and its tick count.
void TestThreadWake::detachAndAttachKeepThePhase()
{
    Log log;
    const EventRequest request = requestFor(log, 2ms);
    const UINT id = threadCreateEvent(request);
    QVERIFY(waitFor([&] { return log.ticks() >= 3; }));
    ThreadEventMove move;
    QVERIFY(threadDetachEvent(id, move));
    QVERIFY(!threadDetachEvent(id, move));
    QCOMPARE(threadKillEvent(id), MMSYSERR_INVALPARAM);
    QCOMPARE((*move.request().firstDue - *request.firstDue) % 2ms,
             std::chrono::nanoseconds::zero());

    platform::testing::Worker worker;
    bool attached = false;
    worker.run([&] { attached = threadAttachEvent(id, move); });
    QVERIFY(attached);
    std::atomic<std::uint64_t> ticks{0};
    while (ticks < 10) {
        worker.run([&] { ticks = log.ticks(); });
        std::this_thread::sleep_for(2ms);
    }
    worker.run([&] { QCOMPARE(threadKillEvent(id), TIMERR_NOERROR); });
    // The records of both threads make one schedule: the ticks the move's own time owed come
    // first there, none lost, none doubled.
    checkOnSchedule(log, *request.firstDue, 2ms, nullptr);
}

// A thread with no Qt event dispatcher cannot wake by itself: the caller goes to the service.
void TestThreadWake::noDispatcherNoWake()
{
    bool available = true;
    UINT id = 1;
    Log log;
    std::thread plain([&] {
        available = threadWakeAvailable();
        id = threadCreateEvent(requestFor(log, 1ms));
    });
    plain.join();
    QVERIFY(!available);
    QCOMPARE(id, UINT(0));
    QVERIFY(threadWakeAvailable()); // the test's own thread has one
    Log none;
    QCOMPARE(threadCreateEvent(requestFor(none, 0ms)), UINT(0));
    EventRequest lead = requestFor(none, 1ms);
    lead.lead = 100us;
    QCOMPARE(threadCreateEvent(lead), UINT(0));
}

QTEST_GUILESS_MAIN(TestThreadWake)
#include "tst_threadwake.moc"
