// TMMTimer's Lead: what reaches the service, the wait for the due time on the GUI thread, and
// on the real service that no handler call comes before the due time of a tick it stands for.
// Real-clock checks assert order and counts, never durations.
#include "TestSupport.h"

#include <mmtimer/TickCore_p.h>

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
    void leadFollowsTheHandOvers_data();
    void leadFollowsTheHandOvers();
    void adjustedLeadStaysUnderTheCeiling();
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
        // The lead followed the hand-overs below the ceiling, never past it: no callback came
        // before its fire time, nor named a lead beyond the event's.
        QCOMPARE(event->early.load(), 0);
    }
    QCOMPARE(early, 0);
    QCOMPARE(service.lateCallbacks(), 0);
    expectServiceIdle();
}

using mmtimer::detail::LeadFollower;
using us = std::chrono::microseconds;

// Hand-overs in us, each n times.
using Run = QList<QPair<int, int>>;

// Each row: hand-overs of given lengths fed to a follower under a ceiling; the lead in effect
// afterwards and how many times the service was to be asked.
void TestMMTimerLead::leadFollowsTheHandOvers_data()
{
    QTest::addColumn<int>("ceiling");
    QTest::addColumn<Run>("handOvers");
    QTest::addColumn<int>("inEffect");
    QTest::addColumn<int>("asked");

    const int min = LeadFollower::kMinSamples;
    const int window = LeadFollower::kWindow;
    QTest::newRow("too few seen: the ceiling holds") << 300 << Run{{min - 1, 50}} << 300 << 0;
    QTest::newRow("steady: the hand-over plus the margin, asked once")
        << 300 << Run{{window, 50}} << 55 << 1;
    QTest::newRow("longer than the ceiling: stays at it") << 300 << Run{{window, 2000}} << 300 << 0;
    QTest::newRow("a few long ones among many short: not followed")
        << 300 << Run{{window - 6, 40}, {6, 250}} << 45 << 1;
    QTest::newRow("as many long ones as the rank: followed")
        << 300 << Run{{window, 40}, {7, 250}} << 255 << 2;
    QTest::newRow("long ones out of the window: back down")
        << 300 << Run{{7, 250}, {window, 40}} << 45 << 2;
    QTest::newRow("moves under the step: not asked again")
        << 300 << Run{{window, 50}, {window, 51}} << 55 << 1;
    QTest::newRow("hand-overs that came early (a clock skew): 0")
        << 300 << Run{{window, -20}} << 0 << 1;
}

void TestMMTimerLead::leadFollowsTheHandOvers()
{
    QFETCH(int, ceiling);
    QFETCH(Run, handOvers);
    QFETCH(int, inEffect);
    QFETCH(int, asked);
    LeadFollower follower;
    follower.reset(us(ceiling));
    int askedTimes = 0;
    for (const auto &[count, length] : handOvers) {
        for (int i = 0; i < count; ++i) {
            const std::chrono::nanoseconds lead = follower.note(us(length));
            if (lead <= std::chrono::nanoseconds::zero())
                continue;
            ++askedTimes;
            QVERIFY(lead <= us(ceiling));
            follower.accept(lead);
        }
    }
    QCOMPARE(std::chrono::round<us>(follower.inEffect()).count(), inEffect);
    QCOMPARE(askedTimes, asked);
}

// Through the timer: the hand-overs a timer observes reach the service as a lead within
// [0, Lead], and no call starts before its due time meanwhile. The test service fires each tick
// naming the lead last asked for, as the real one does from the next tick on; most ticks come
// at their fire time, one in 16 a whole lead late, which the lead must not follow.
// Each tick is fired on this thread just before its delivery, so that the hand-over the timer
// measures is the post and the delivery alone. Fired from a thread of its own, a tick's
// hand-over also held that thread's start and this thread's wake, which a loaded machine
// stretches past the ceiling on most ticks: the lead then never had a reason to move.
void TestMMTimerLead::adjustedLeadStaysUnderTheCeiling()
{
    ScriptedTimerService service;
    ScopedTimerService scope(service);
    TMMTimer timer(nullptr);
    timer.SetInterval(100);
    timer.SetLead(TMMTimer::MaxLead);
    const std::int64_t ceilingNs = std::int64_t(TMMTimer::MaxLead) * 1000;
    std::vector<std::int64_t> starts, dues;
    timer.SetOnTimer([&](QObject *) { starts.push_back(nowNs()); });
    const UINT id = TMMTimerProbe::timerId(timer);

    const auto tick = [&](UINT event, int i) {
        const auto adjustments = service.leadAdjustments();
        const std::int64_t leadNs = adjustments.isEmpty() || adjustments.back().first != event
                                        ? ceilingNs
                                        : adjustments.back().second;
        dues.push_back(nowNs() + (i % 16 == 0 ? 0 : leadNs));
        service.fire(event, dues.back(), leadNs);
        return deliverPosted();
    };
    // A tick taken off the processor between its post and its delivery still has a long
    // hand-over now and then: fire until the lead has moved, within the usual bound.
    const QDeadlineTimer deadline(platform::testing::kWaitMs);
    for (int i = 0; service.leadAdjustments().isEmpty(); ++i) {
        QVERIFY2(!deadline.hasExpired(), "the lead never moved");
        QVERIFY(tick(id, i));
    }
    for (int i = 0; i < LeadFollower::kWindow; ++i)
        QVERIFY(tick(id, i));
    QCOMPARE(starts.size(), dues.size());
    for (std::size_t i = 0; i < dues.size(); ++i)
        QVERIFY2(
            starts[i] >= dues[i],
            qPrintable(
                QStringLiteral("call %1 started %2 ns early").arg(i).arg(dues[i] - starts[i])));
    for (const auto &[event, leadNs] : service.leadAdjustments()) {
        QCOMPARE(event, id);
        QVERIFY2(leadNs >= 0 && leadNs <= ceilingNs, qPrintable(QString::number(leadNs)));
    }

    // A restart forgets the hand-overs: the new event keeps the ceiling until enough ticks of
    // its own were seen.
    const auto before = service.leadAdjustments().size();
    timer.SetEnabled(false);
    timer.SetEnabled(true);
    const UINT next = TMMTimerProbe::timerId(timer);
    QVERIFY(next != id);
    for (int i = 1; i < LeadFollower::kMinSamples; ++i)
        QVERIFY(tick(next, i));
    QCOMPARE(service.leadAdjustments().size(), before);
}

QTEST_GUILESS_MAIN(TestMMTimerLead)
#include "tst_mmtimer_lead.moc"
