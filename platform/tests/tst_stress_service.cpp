// The real service at the edges of an event's life: kills from inside callbacks, from the
// service thread, and kills racing with the service's wake-up. Internal (test).
#include <platform/TimerService_p.h>
#include <platform/testing/CheckingTimerService.h>
#include <platform/testing/Wait.h>

#include <QTest>

#include <atomic>
#include <memory>
#include <random>
#include <thread>
#include <vector>

using namespace platform::testing;
using platform::DWORD_PTR;
using platform::UINT;

namespace {

// The user value of the raw events below.
struct Target {
    CheckingTimerService *service = nullptr;
    std::atomic<UINT> victim{0}; // killed with this event on its third tick
    std::atomic<int> ticks{0};
};

void killOnThirdTick(UINT id, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR)
{
    auto *t = reinterpret_cast<Target *>(user);
    if (t->ticks.fetch_add(1) + 1 != 3)
        return;
    if (const UINT victim = t->victim.load())
        t->service->timeKillEvent(victim);
    t->service->timeKillEvent(id);
}

void count(UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR)
{
    reinterpret_cast<std::atomic<int> *>(user)->fetch_add(1, std::memory_order_relaxed);
}

} // namespace

class TestStressService : public QObject {
    Q_OBJECT

private slots:
    // Events killed by their own callback or by another event's, from the service thread.
    void killFromInsideCallback()
    {
        CheckingTimerService service;
        platform::ScopedTimerService installed(service);
        constexpr std::size_t kEvents = 400;
        std::vector<std::unique_ptr<Target>> targets;
        for (std::size_t i = 0; i < kEvents; ++i) {
            auto t = std::make_unique<Target>();
            t->service = &service;
            targets.push_back(std::move(t));
        }
        std::vector<UINT> ids;
        for (std::size_t i = 0; i < kEvents; ++i)
            ids.push_back(service.timeSetEvent(static_cast<UINT>(1 + i % 3), 1, killOnThirdTick,
                                               reinterpret_cast<DWORD_PTR>(targets[i].get()),
                                               platform::TIME_PERIODIC));
        // Each even event also kills its odd neighbour, which may be on its way to kill
        // itself, or be gone already (and then gets 11).
        for (std::size_t i = 1; i < kEvents; i += 2)
            targets[i - 1]->victim = ids[i];

        QVERIFY(waitFor([] { return platform::timerServiceStats().activeEvents == 0; }));
        int ticks = 0;
        for (const auto &t : targets)
            ticks += t->ticks.load();
        qInfo("%zu events killed from callbacks after %d ticks", kEvents, ticks);
        QCOMPARE(service.lateCallbacks(), 0);
        // Even events die on their third tick; odd ones on their own third or their
        // neighbour's, whichever comes first.
        for (std::size_t i = 0; i < kEvents; i += 2)
            QCOMPARE(targets[i]->ticks.load(), 3);
        for (std::size_t i = 1; i < kEvents; i += 2)
            QVERIFY(targets[i]->ticks.load() <= 3);
    }

    // Threads create 1 ms events and kill them at random moments around their first ticks, so
    // kills meet the service thread waking, firing and sleeping.
    void killRacingWithWakeUp()
    {
        CheckingTimerService service;
        platform::ScopedTimerService installed(service);
        constexpr int kThreads = 3, kRounds = 1500;
        std::atomic<int> ticks{0}, failedKills{0};
        auto worker = [&](unsigned seed) {
            std::mt19937 rng(seed);
            std::uniform_int_distribution<int> wait(0, 2500);
            for (int i = 0; i < kRounds; ++i) {
                const UINT id = service.timeSetEvent(
                    1, 1, count, reinterpret_cast<DWORD_PTR>(&ticks), platform::TIME_PERIODIC);
                const auto until = Clock::now() + std::chrono::microseconds(wait(rng));
                while (Clock::now() < until) {
                }
                if (service.timeKillEvent(id) != platform::TIMERR_NOERROR)
                    ++failedKills;
            }
        };
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back(worker, 1234u + static_cast<unsigned>(t));
        for (auto &t : threads)
            t.join();

        qInfo("%d events killed around their wake-up; %d ticks fired", kThreads * kRounds,
              ticks.load());
        QCOMPARE(failedKills.load(), 0);
        QCOMPARE(service.lateCallbacks(), 0);
        expectServiceIdle();
    }
};

QTEST_GUILESS_MAIN(TestStressService)
#include "tst_stress_service.moc"
