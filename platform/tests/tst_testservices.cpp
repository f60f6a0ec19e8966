// The test services with nanosecond events: the scripted one records and fires them as it does
// the others, the checking one forwards them to the real service and watches their schedule.
// Every wrapper of the real service, the benchmark's among them, hands a request's lead on.
#include <bench/CountingTimerService.h>
#include <platform/testing/CheckingTimerService.h>
#include <platform/testing/ScriptedTimerService.h>
#include <platform/testing/Wait.h>

#include <QTest>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

using namespace platform;
using platform::testing::CheckingTimerService;
using platform::testing::ScriptedTimerService;
using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

namespace {

struct Seen {
    std::mutex mutex;
    std::vector<std::int64_t> dues;
    std::vector<std::int64_t> leads;
    UINT id = 0;
    DWORD_PTR user = 0;
    static void tick(UINT id, UINT, DWORD_PTR user, DWORD_PTR dw1, DWORD_PTR dw2)
    {
        auto *self = reinterpret_cast<Seen *>(user);
        std::lock_guard lock(self->mutex);
        self->id = id;
        self->user = user;
        self->dues.push_back(dueNsOf(dw1));
        self->leads.push_back(static_cast<std::int64_t>(dw2));
    }
    std::size_t size()
    {
        std::lock_guard lock(mutex);
        return dues.size();
    }
};

// The wrappers of the real service: each makes one, fresh.
using Wrapper = std::function<std::unique_ptr<TimerService>()>;
// The event calls, each making an event with the lead through service.
using MakeEvent = std::function<UINT(TimerService &service, Seen &seen, nanoseconds lead)>;

} // namespace
Q_DECLARE_METATYPE(Wrapper)
Q_DECLARE_METATYPE(MakeEvent)
namespace {

} // namespace

class TestTestServices : public QObject {
    Q_OBJECT

private slots:
    // Each wrapper passes the request on whole: the real service names the lead asked for in
    // every callback, whichever call built the request. A wrapper that drops the lead (as the
    // benchmark's did, through a default that made the event without it) gets 0 named.
    void wrappersHandTheLeadOn_data()
    {
        QTest::addColumn<Wrapper>("wrapper");
        QTest::addColumn<MakeEvent>("make");
        QTest::addColumn<qint64>("leadNs");
        const std::pair<const char *, Wrapper> wrappers[] = {
            {"checking service",
             [] {
                 return std::make_unique<CheckingTimerService>();
             }},
            {"benchmark's counting service",
             [] {
                 return std::make_unique<CountingTimerService>();
             }},
        };
        for (const auto &[name, wrapper] : wrappers) {
            QTest::addRow("%s, timeSetEventLead", name)
                << wrapper << MakeEvent([](TimerService &service, Seen &seen, nanoseconds lead) {
                       return service.timeSetEventLead(
                           1, 1, Seen::tick, reinterpret_cast<DWORD_PTR>(&seen), TIME_PERIODIC,
                           std::chrono::duration_cast<std::chrono::microseconds>(lead));
                   })
                << qint64(400'000);
            QTest::addRow("%s, timeSetEventNs", name)
                << wrapper << MakeEvent([](TimerService &service, Seen &seen, nanoseconds lead) {
                       const nanoseconds period(1'500'001);
                       return service.timeSetEventNs(period, service.now() + period, Seen::tick,
                                                     reinterpret_cast<DWORD_PTR>(&seen), lead);
                   })
                << qint64(300'001);
            QTest::addRow("%s, timeCreateEvent", name)
                << wrapper << MakeEvent([](TimerService &service, Seen &seen, nanoseconds lead) {
                       EventRequest request;
                       request.period = nanoseconds(1'500'001);
                       request.lead = lead;
                       request.callback = Seen::tick;
                       request.user = reinterpret_cast<DWORD_PTR>(&seen);
                       return service.timeCreateEvent(request);
                   })
                << qint64(300'001);
        }
    }

    void wrappersHandTheLeadOn()
    {
        QFETCH(Wrapper, wrapper);
        QFETCH(MakeEvent, make);
        QFETCH(qint64, leadNs);
        const std::unique_ptr<TimerService> service = wrapper();
        Seen seen;
        const UINT id = make(*service, seen, nanoseconds(leadNs));
        QVERIFY(id != 0);
        QVERIFY(platform::testing::waitFor([&] { return seen.size() >= 3; }));
        QCOMPARE(service->timeKillEvent(id), TIMERR_NOERROR);
        QCOMPARE(seen.user, reinterpret_cast<DWORD_PTR>(&seen));
        QCOMPARE(seen.leads, std::vector<std::int64_t>(seen.leads.size(), leadNs));
        platform::testing::expectServiceIdle();
    }

    // A scripted failure makes no event; otherwise the event is live until killed, and fire()
    // hands its callback the due time the test names.
    void scriptedServiceRecordsAndFiresNsEvents()
    {
        ScriptedTimerService service;
        Seen seen;
        const auto user = reinterpret_cast<DWORD_PTR>(&seen);
        const auto firstDue = Clock::now();
        service.script(ScriptedTimerService::SetEvent, 0);
        QCOMPARE(service.timeSetEventNs(nanoseconds(16'666'667), firstDue, Seen::tick, user,
                                        nanoseconds(250'000)),
                 0u);
        QVERIFY(service.liveEvents().isEmpty());
        const UINT id = service.timeSetEventNs(nanoseconds(11'609'977), firstDue, Seen::tick, user,
                                               nanoseconds(0));
        QVERIFY(id != 0);
        QCOMPARE(service.calls(),
                 QStringList({"timeSetEventNs(16666667,250000)", "timeSetEventNs(11609977,0)"}));
        QCOMPARE(service.userValues(), QList<DWORD_PTR>({user, user}));
        QVERIFY(service.fire(id, 123'456'789));
        QCOMPARE(seen.id, id);
        QCOMPARE(seen.user, user);
        QCOMPARE(seen.dues, std::vector<std::int64_t>{123'456'789});
        QCOMPARE(service.timeKillEvent(id), TIMERR_NOERROR);
        QVERIFY(!service.fire(id));
        QCOMPARE(service.timeKillEvent(id), MMSYSERR_INVALPARAM);

        // A request of the caller's own is logged as timeCreateEvent, with its rule, and kept
        // as it came; one built by a call keeps the call's name.
        EventRequest request;
        request.period = nanoseconds(2'000'000);
        request.lead = nanoseconds(1'000);
        request.callback = Seen::tick;
        request.user = user;
        const UINT made = service.timeCreateEvent(request);
        QVERIFY(made != 0);
        const UINT ms = service.timeSetEventLead(2, 1, Seen::tick, user, TIME_PERIODIC,
                                                 std::chrono::microseconds(1));
        QCOMPARE(service.takeCalls().mid(4),
                 QStringList({"timeCreateEvent(2000000,1000,BurstUnlessStalled)",
                              "timeSetEventLead(2,1,1,1)"}));
        QCOMPARE(service.request(made)->call, EventCall::CreateEvent);
        QCOMPARE(service.request(made)->catchUp, CatchUp::BurstUnlessStalled);
        QVERIFY(!service.request(made)->firstDue);
        QCOMPARE(service.request(ms)->lead, nanoseconds(1'000));
        QCOMPARE(service.request(ms)->resolution, 1u);
        QVERIFY(service.firstDue(ms) == Clock::time_point{});
        QVERIFY(!service.request(12345));
    }

    // The record of an event made with a period of no whole ms holds its period, lead and
    // firstDue; the observer sees each tick's due time on firstDue's schedule; the checks of
    // order, schedule and the kill guarantee stay quiet for a sound service.
    void checkingServiceWatchesNsEvents()
    {
        CheckingTimerService service;
        std::mutex mutex;
        std::vector<std::int64_t> observed;
        service.setObserver([&](CheckingTimerService::Event &e, int, Clock::time_point) {
            std::lock_guard lock(mutex);
            observed.push_back(e.lastDueNs.load());
        });
        Seen seen;
        const auto user = reinterpret_cast<DWORD_PTR>(&seen);
        const nanoseconds period(1'500'001), lead(200'000);
        const auto firstDue = Clock::now() + std::chrono::milliseconds(2);

        QCOMPARE(service.timeSetEventNs(kPeriodFloor - nanoseconds(1), firstDue, Seen::tick, user,
                                        nanoseconds(0)),
                 0u);
        QCOMPARE(service.timeSetEventNs(period, firstDue, nullptr, user, nanoseconds(0)), 0u);
        const UINT id = service.timeSetEventNs(period, firstDue, Seen::tick, user, lead);
        QVERIFY(id != 0);
        QVERIFY(platform::testing::waitFor([&] {
            std::lock_guard lock(mutex);
            return observed.size() >= 30;
        }));
        QCOMPARE(service.timeKillEvent(id), TIMERR_NOERROR);

        const CheckingTimerService::Event *e = service.event(id);
        QVERIFY(e);
        QCOMPARE(e->period, 0u);
        QCOMPARE(e->periodNs, period);
        QCOMPARE(e->leadNs, lead);
        QVERIFY(e->firstDue == firstDue);
        QCOMPARE(e->fired.load(), int(observed.size()));
        const std::int64_t first = nanoseconds(firstDue.time_since_epoch()).count();
        for (std::size_t k = 0; k < observed.size(); ++k)
            QCOMPARE(observed[k], first + std::int64_t(k) * period.count());
        QCOMPARE(seen.dues, observed); // the user's callback got the same, with its own value
        QCOMPARE(seen.user, user);
        QCOMPARE(service.misplacedTicks(), 0);
        QCOMPARE(service.lateCallbacks(), 0);
        platform::testing::expectServiceIdle();
    }
};

QTEST_GUILESS_MAIN(TestTestServices)
#include "tst_testservices.moc"
