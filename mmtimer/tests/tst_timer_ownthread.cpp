// Which driver a timer runs on, and the ticks each gives: mmtimer::Timer on its own thread's
// wake (every type, both clocks), across a move to another thread and past the end of its
// thread; the service thread for a thread without an event dispatcher, a lead and TMMTimer;
// virtual time over both alike. Counts and order only, never elapsed time.
#include <mmtimer/MMTimer.h>
#include <mmtimer/Timer.h>
#include <mmtimer/VirtualTime.h>
#include <platform/ThreadWake.h>
#include <platform/TimerService_p.h>
#include <platform/os/ServiceThread_p.h>
#include <platform/testing/Wait.h>
#include <platform/testing/Worker.h>

#include <QCoreApplication>
#include <QScopeGuard>
#include <QTest>
#include <QThread>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using mmtimer::Timer;
using platform::testing::waitFor;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Every timeout() of one timer, from whichever thread emitted it.
class CallLog {
public:
    struct Call {
        QThread *thread;
        qint64 index;
        qint64 expirations;
        Clock::time_point due;
        std::chrono::nanoseconds lateness;
        int timerId;
    };

    void attach(Timer &timer)
    {
        QObject::connect(
            &timer, &Timer::timeout, &timer,
            [this, &timer] {
                std::lock_guard lock(m_mutex);
                m_calls.push_back({QThread::currentThread(), timer.tickIndex(), timer.expirations(),
                                   timer.dueTime(), timer.lateness(), timer.timerId()});
            },
            Qt::DirectConnection);
    }
    std::vector<Call> calls() const
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    std::size_t size() const
    {
        std::lock_guard lock(m_mutex);
        return m_calls.size();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Call> m_calls;
};

// The calls make one schedule: each for ticks no other call had (its index moves on by its
// expirations: none lost, none doubled), due a whole number of periods after the first, never
// started before its due time.
void checkCalls(const std::vector<CallLog::Call> &calls, std::chrono::nanoseconds period)
{
    QVERIFY(!calls.empty());
    qint64 index = calls.front().index - calls.front().expirations;
    for (const CallLog::Call &c : calls) {
        QVERIFY(c.expirations >= 1);
        QCOMPARE(c.index, index + c.expirations);
        QCOMPARE((c.due - calls.front().due) % period, std::chrono::nanoseconds::zero());
        QVERIFY(c.lateness >= std::chrono::nanoseconds::zero());
        index = c.index;
    }
}

struct Counts {
    int ownThread;
    int service;
};
Counts counts()
{
    return {platform::threadWakeStats().activeEvents, platform::timerServiceStats().activeEvents};
}

} // namespace

Q_DECLARE_METATYPE(Qt::TimerType)
Q_DECLARE_METATYPE(Timer::ClockType)

class TestTimerOwnThread : public QObject {
    Q_OBJECT

private slots:
    void everyTypeOnItsOwnThread_data();
    void everyTypeOnItsOwnThread();
    void coarseTimersShareWakes();
    void singleShotTakesItsType();
    void movedTimerTakesItsEventAlong();
    void burstRowFollowsAMove();
    void threadThatEnds();
    void noEventDispatcherFallsBackToTheService();
    void resumeOnEachClock_data();
    void resumeOnEachClock();
    void serviceKeepsLeadAndTMMTimer();
    void slipKeepsItsEvent();
    void virtualTimeTakesOverBothDrivers();
};

void TestTimerOwnThread::everyTypeOnItsOwnThread_data()
{
    QTest::addColumn<Qt::TimerType>("type");
    QTest::addColumn<Timer::ClockType>("clock");
    QTest::addColumn<int>("periodMs");
    QTest::newRow("precise, steady") << Qt::PreciseTimer << Timer::SteadyClock << 2;
    QTest::newRow("precise, boot time") << Qt::PreciseTimer << Timer::BootTimeClock << 2;
    QTest::newRow("coarse, steady") << Qt::CoarseTimer << Timer::SteadyClock << 20;
    QTest::newRow("coarse, boot time") << Qt::CoarseTimer << Timer::BootTimeClock << 20;
    QTest::newRow("very coarse") << Qt::VeryCoarseTimer << Timer::SteadyClock << 400;
}

// Its ticks on its own thread's wake, not the service's, on its schedule, none early; the type
// reads what was set, and a very coarse call comes at a whole second (or in the ms before it).
void TestTimerOwnThread::everyTypeOnItsOwnThread()
{
    QFETCH(Qt::TimerType, type);
    QFETCH(Timer::ClockType, clock);
    QFETCH(int, periodMs);
    const Counts before = counts();
    Timer timer;
    timer.setTimerType(type);
    timer.setClock(clock);
    CallLog log;
    log.attach(timer);
    timer.start(periodMs);
    QCOMPARE(counts().ownThread, before.ownThread + 1);
    QCOMPARE(counts().service, before.service);
    QCOMPARE(timer.timerType(), type);
    QVERIFY(waitFor([&] { return log.size() >= (periodMs < 100 ? 20u : 3u); }));
    timer.stop();
    QCOMPARE(counts().ownThread, before.ownThread);
    const auto calls = log.calls();
    checkCalls(calls, std::chrono::milliseconds(periodMs));
    for (const CallLog::Call &c : calls) {
        QCOMPARE(c.thread, QThread::currentThread());
        if (type == Qt::VeryCoarseTimer)
            QVERIFY(c.due + c.lateness >=
                    platform::latestFire(platform::Accuracy::VeryCoarse, c.due, 400ms) - 1ms);
    }
}

// Coarse timers due close together wake their thread together; precise ones would not.
void TestTimerOwnThread::coarseTimersShareWakes()
{
    constexpr int kTimers = 8;
    std::vector<std::unique_ptr<Timer>> timers;
    std::vector<std::unique_ptr<CallLog>> logs;
    for (int i = 0; i < kTimers; ++i) {
        timers.push_back(std::make_unique<Timer>());
        logs.push_back(std::make_unique<CallLog>());
        logs.back()->attach(*timers.back());
        timers.back()->setTimerType(Qt::CoarseTimer);
    }
    const std::uint64_t wakesBefore = platform::threadWakeStats().wakes;
    for (auto &timer : timers)
        timer->start(50); // started one after the other, well within 5 % of 50 ms
    QVERIFY(waitFor([&] {
        for (const auto &log : logs)
            if (log->size() < 10)
                return false;
        return true;
    }));
    const std::uint64_t wakes = platform::threadWakeStats().wakes - wakesBefore;
    std::size_t calls = 0;
    for (std::size_t i = 0; i < timers.size(); ++i) {
        timers[i]->stop();
        checkCalls(logs[i]->calls(), 50ms);
        calls += logs[i]->size();
    }
    QVERIFY2(wakes * 3 <= calls,
             qPrintable(QStringLiteral("%1 wakes for %2 calls").arg(wakes).arg(calls)));
}

// A one-shot of a type has that type's accuracy: a very coarse one of 1 ms comes at the next
// whole second of the clock (or in the millisecond before it), where a precise one would not.
void TestTimerOwnThread::singleShotTakesItsType()
{
    // No other tick of this thread may share its wake: a wake still armed for a timer of an
    // earlier case, stopped since, is let pass first.
    QCOMPARE(platform::threadWakeStats().activeEvents, 0);
    const Clock::time_point settled = Clock::now() + 200ms;
    QVERIFY(waitFor([&] { return Clock::now() > settled; }));
    // Started well inside a second, so that 1 ms later is no whole second's last millisecond.
    QVERIFY(waitFor([] {
        const auto within = Clock::now().time_since_epoch() % 1s;
        return within > 100ms && within < 800ms;
    }));
    const Clock::time_point started = Clock::now();
    Clock::time_point called{};
    QObject context;
    Timer::singleShot(1ms, Qt::VeryCoarseTimer, &context, [&] { called = Clock::now(); });
    QVERIFY(waitFor([&] { return called != Clock::time_point{}; }));
    QVERIFY(called >=
            platform::latestFire(platform::Accuracy::VeryCoarse, started + 1ms, 1ms) - 1ms);
}

// Moved from a slot of its own on one worker to another: its event follows, its calls come on
// the new thread, on the same schedule and identifier, none doubled, none lost.
void TestTimerOwnThread::movedTimerTakesItsEventAlong()
{
    const Counts before = counts();
    platform::testing::Worker from, to;
    Timer *timer = nullptr;
    CallLog log;
    int id = 0;
    from.run([&] {
        timer = new Timer;
        log.attach(*timer);
        timer->start(2);
        id = timer->timerId();
    });
    QCOMPARE(counts().ownThread, before.ownThread + 1);
    QVERIFY(waitFor([&] { return log.size() >= 10; }));
    from.run([&] { timer->moveToThread(to.thread()); });
    const std::size_t moved = log.size();
    QVERIFY(waitFor([&] { return log.size() >= moved + 10; }));
    int idAfter = 0;
    to.run([&] {
        idAfter = timer->timerId();
        QVERIFY(timer->isActive());
        timer->stop();
        delete timer;
    });
    QCOMPARE(idAfter, id);
    QCOMPARE(counts().ownThread, before.ownThread);
    QCOMPARE(counts().service, before.service);
    const auto calls = log.calls();
    checkCalls(calls, 2ms);
    // The move ran on the old thread between two of its calls: none there after it.
    for (std::size_t i = 0; i < calls.size(); ++i)
        QCOMPARE(calls[i].thread, i < moved ? from.thread() : to.thread());
}

// A Burst row on the thread's own wake whose slot moves the timer mid-row: the rest of the row,
// and every tick after it, comes on the new thread, each tick once, in order.
void TestTimerOwnThread::burstRowFollowsAMove()
{
    platform::testing::Worker from, to;
    Timer *timer = nullptr;
    CallLog log;
    std::atomic<int> calls{0};
    std::atomic<bool> moved{false};
    from.run([&] {
        timer = new Timer;
        timer->setMissedTickPolicy(Timer::MissedTickPolicy::Burst);
        log.attach(*timer);
        QObject::connect(timer, &Timer::timeout, timer, [&] {
            const int n = ++calls;
            if (n == 2)
                std::this_thread::sleep_for(40ms); // the next wake owes a row
            if (n > 2 && !moved && timer->expirations() == 1 &&
                QThread::currentThread() == from.thread() && log.size() >= 4) {
                moved = true;
                timer->moveToThread(to.thread());
            }
        });
        timer->start(5);
    });
    QVERIFY(waitFor([&] { return moved && log.size() >= 20; }));
    to.run([&] {
        timer->stop();
        delete timer;
    });
    const auto all = log.calls();
    checkCalls(all, 5ms);
    bool arrived = false;
    for (const CallLog::Call &c : all) {
        arrived = arrived || c.thread == to.thread();
        if (arrived) // none on the old thread once one came on the new
            QCOMPARE(c.thread, to.thread());
    }
    QVERIFY(arrived);
}

// A timer whose thread ends stays active with no calls, and is destroyed from another thread
// with its event.
void TestTimerOwnThread::threadThatEnds()
{
    const Counts before = counts();
    auto worker = std::make_unique<platform::testing::Worker>();
    Timer *timer = nullptr;
    CallLog log;
    worker->run([&] {
        timer = new Timer;
        log.attach(*timer);
        timer->start(1);
    });
    QVERIFY(waitFor([&] { return log.size() >= 5; }));
    worker->stop();
    const std::size_t ended = log.size();
    QCOMPARE(counts().ownThread, before.ownThread + 1);
    std::this_thread::sleep_for(20ms);
    QCOMPARE(log.size(), ended);
    QVERIFY(timer->isActive());
    delete timer; // from the test's thread, the timer's having finished
    QCOMPARE(counts().ownThread, before.ownThread);
    QCOMPARE(counts().service, before.service);
    checkCalls(log.calls(), 1ms);
    worker.reset();
}

// A thread with no event dispatcher: QTimer's warning, and the service takes the event.
void TestTimerOwnThread::noEventDispatcherFallsBackToTheService()
{
    const Counts before = counts();
    QTest::ignoreMessage(
        QtWarningMsg, "mmtimer::Timer: Timers can only be used with threads started with QThread");
    Counts during{};
    bool active = false;
    std::thread plain([&] {
        Timer timer;
        timer.start(5);
        active = timer.isActive();
        during = counts();
        timer.stop();
    });
    plain.join();
    QVERIFY(active);
    QCOMPARE(during.ownThread, before.ownThread);
    QCOMPARE(during.service, before.service + 1);
    QCOMPARE(counts().service, before.service);
}

void TestTimerOwnThread::resumeOnEachClock_data()
{
    QTest::addColumn<Timer::ClockType>("clock");
    QTest::newRow("steady") << Timer::SteadyClock;
    QTest::newRow("boot time") << Timer::BootTimeClock;
}

// A 1 h sleep, as the hook shows it, at 10 ms: resumed(1 h) first, then on the boot-time clock
// one call for the 360,000 ticks owed, after the resume; on the steady one nothing owed.
void TestTimerOwnThread::resumeOnEachClock()
{
    QFETCH(Timer::ClockType, clock);
    Timer timer;
    timer.setClock(clock);
    struct Heard {
        bool resumed;
        std::chrono::nanoseconds slept;
        qint64 expirations;
        bool afterResume;
    };
    std::vector<Heard> heard;
    QObject::connect(&timer, &Timer::resumed, &timer, [&](std::chrono::nanoseconds slept) {
        heard.push_back({true, slept, 0, false});
    });
    QObject::connect(&timer, &Timer::timeout, &timer, [&] {
        heard.push_back({false, {}, timer.expirations(), timer.afterResume()});
    });
    timer.start(10);
    QVERIFY(waitFor([&] { return heard.size() >= 3; }));
    // The wakes take only growth for a sleep: each row's hour comes on top of the last one's.
    static std::chrono::nanoseconds shown = platform::os::timeAsleep();
    shown += 1h;
    platform::setThreadWakeAsleepSourceForTest([asleep = shown] { return asleep; });
    const auto restore = qScopeGuard([] { platform::setThreadWakeAsleepSourceForTest({}); });
    const auto resumedAt = [&] {
        for (std::size_t i = 0; i < heard.size(); ++i)
            if (heard[i].resumed)
                return i;
        return heard.size();
    };
    QVERIFY(waitFor([&] { return resumedAt() + 2 < heard.size(); }));
    timer.stop();
    const std::size_t at = resumedAt();
    // The hook's hour, to the jitter of the two readings the wake compares.
    QVERIFY(std::chrono::abs(heard[at].slept - std::chrono::nanoseconds(1h)) < 1ms);
    const Heard &next = heard[at + 1];
    QVERIFY(!next.resumed);
    if (clock == Timer::BootTimeClock) {
        QVERIFY(next.afterResume);
        QVERIFY2(next.expirations >= 359'999 && next.expirations <= 360'001,
                 qPrintable(QString::number(next.expirations)));
    } else {
        QVERIFY(!next.afterResume);
        QVERIFY(next.expirations < 100);
    }
    QVERIFY(!heard[at + 2].afterResume);
}

// A lead is a hand-over from the service thread, and TMMTimer keeps its described service: both
// stay there, and tick.
void TestTimerOwnThread::serviceKeepsLeadAndTMMTimer()
{
    const Counts before = counts();
    Timer lead;
    lead.setLead(200us);
    CallLog leadLog;
    leadLog.attach(lead);
    lead.start(2);
    TMMTimer component(nullptr);
    component.SetInterval(2);
    int componentCalls = 0;
    component.SetOnTimer([&](QObject *) { ++componentCalls; });
    QCOMPARE(counts().service, before.service + 2);
    QCOMPARE(counts().ownThread, before.ownThread);
    QVERIFY(waitFor([&] { return leadLog.size() >= 10 && componentCalls >= 10; }));
    lead.stop();
    checkCalls(leadLog.calls(), 2ms);
}

// Slip starts its schedule again on the same event of its thread: the identifier stays.
void TestTimerOwnThread::slipKeepsItsEvent()
{
    Timer timer;
    timer.setMissedTickPolicy(Timer::MissedTickPolicy::Slip);
    CallLog log;
    log.attach(timer);
    bool stalled = false;
    QObject::connect(&timer, &Timer::timeout, &timer, [&] {
        if (!stalled && log.size() == 3) {
            stalled = true;
            std::this_thread::sleep_for(30ms); // late: the schedule starts again after it
        }
    });
    timer.start(5);
    const int id = timer.timerId();
    const int before = platform::threadWakeStats().activeEvents;
    QVERIFY(waitFor([&] { return log.size() >= 8; }));
    QCOMPARE(timer.timerId(), id);
    QCOMPARE(platform::threadWakeStats().activeEvents, before);
    timer.stop();
    const auto calls = log.calls();
    for (std::size_t i = 1; i < calls.size(); ++i)
        QVERIFY(calls[i].index > calls[i - 1].index);
}

// With virtual time installed, both drivers' timers follow it: the default mmtimer::Timer and
// TMMTimer alike tick only as it advances, and neither thread's wake nor the service has an
// event.
void TestTimerOwnThread::virtualTimeTakesOverBothDrivers()
{
    const Counts before = counts();
    mmtimer::testing::VirtualTime time;
    Timer timer;
    int timerCalls = 0;
    QObject::connect(&timer, &Timer::timeout, &timer, [&] { ++timerCalls; });
    timer.start(10);
    TMMTimer component(nullptr);
    component.SetInterval(10);
    int componentCalls = 0;
    component.SetOnTimer([&](QObject *) { ++componentCalls; });
    QCOMPARE(counts().ownThread, before.ownThread);
    QCOMPARE(counts().service, before.service);
    QCoreApplication::processEvents();
    QCOMPARE(timerCalls, 0);
    time.advance(100ms);
    QCOMPARE(timerCalls, 10);
    QCOMPARE(componentCalls, 10);
    time.advance(25ms);
    QCOMPARE(timerCalls, 12);
    QCOMPARE(componentCalls, 12);
}

QTEST_GUILESS_MAIN(TestTimerOwnThread)
#include "tst_timer_ownthread.moc"
