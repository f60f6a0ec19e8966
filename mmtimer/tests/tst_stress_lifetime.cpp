// Lifetime stress: thousands of timers made, started at 1 ms, run briefly and destroyed while
// their callbacks run and their messages are queued. Internal (test).
#include "TestSupport.h"

#include <mmtimer/MMTimer.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QThread>

#include <memory>

using namespace mmtimer::testing;

namespace {

// What one timer's handler may see; outlives the timer so a late delivery is noticed.
struct Probe {
    TMMTimer *timer = nullptr;
    bool dead = false;
    int ticks = 0;
};

struct Counters {
    int delivered = 0;
    int deliveredToDead = 0;
    int wrongSender = 0;
    int destroyedInHandler = 0;
    int disabledInHandler = 0;
};

void drain()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace

class TestStressLifetime : public QObject {
    Q_OBJECT

private slots:
    // How each timer ends, by cycle number: destroyed directly; owner destroyed after it;
    // owner destroyed first; destroyed by its own handler; stopped by its own handler.
    // How long each batch runs before destruction, by batch number: not at all, with ticks
    // firing into a queue that is never read; 1 ms and 3 ms of event loop; 2 ms of ticks
    // queued and then one pass of the loop.
    void createStartRunDestroy()
    {
        constexpr int kCycles = 10000;
        constexpr int kBatch = 25;
        CheckingTimerService service;
        platform::ScopedTimerService installed(service);
        Counters c;
        QElapsedTimer clock;
        clock.start();
        int maxQueued = 0;

        for (int first = 0; first < kCycles; first += kBatch) {
            const int batch = first / kBatch;
            std::vector<std::shared_ptr<Probe>> probes;
            std::vector<std::unique_ptr<QObject>> owners;
            for (int i = first; i < first + kBatch; ++i) {
                auto probe = std::make_shared<Probe>();
                QObject *owner = nullptr;
                if (i % 5 != 0) {
                    owners.push_back(std::make_unique<QObject>());
                    owner = owners.back().get();
                } else {
                    owners.push_back(nullptr);
                }
                probe->timer = new TMMTimer(owner);
                const int mode = i % 5;
                probe->timer->SetOnTimer([probe, mode, &c](QObject *sender) {
                    if (probe->dead) {
                        ++c.deliveredToDead;
                        return;
                    }
                    if (sender != probe->timer)
                        ++c.wrongSender;
                    ++c.delivered;
                    ++probe->ticks;
                    if (mode == 3) {
                        ++c.destroyedInHandler;
                        probe->dead = true;
                        delete probe->timer;
                    } else if (mode == 4 && probe->ticks == 1) {
                        ++c.disabledInHandler;
                        probe->timer->SetEnabled(false);
                    }
                });
                probe->timer->SetInterval(1);
                probes.push_back(std::move(probe));
            }

            switch (batch % 4) {
            case 0:
                break;
            case 1:
                spin(std::chrono::milliseconds(1));
                break;
            case 2:
                spin(std::chrono::milliseconds(3));
                break;
            case 3:
                QThread::usleep(2000);
                maxQueued = std::max(maxQueued, platform::PostedMessageCount());
                QCoreApplication::processEvents();
                break;
            }
            maxQueued = std::max(maxQueued, platform::PostedMessageCount());

            for (std::size_t k = 0; k < probes.size(); ++k) {
                Probe &p = *probes[k];
                const int i = first + static_cast<int>(k);
                if (p.dead)
                    continue; // its handler destroyed it
                p.dead = true;
                switch (i % 5) {
                case 0:
                case 1:
                case 3:
                case 4:
                    delete p.timer;
                    owners[k].reset();
                    break;
                case 2:
                    owners[k].reset(); // takes the timer with it
                    break;
                }
            }
            drain();
        }
        drain();

        const auto stats = platform::timerServiceStats();
        qInfo("%d cycles in %lld ms: %d events, %d handler calls (%d destroyed and %d stopped "
              "by their own handler), at most %d messages queued",
              kCycles, static_cast<long long>(clock.elapsed()), service.eventsCreated(),
              c.delivered, c.destroyedInHandler, c.disabledInHandler, maxQueued);
        QCOMPARE(c.deliveredToDead, 0);
        QCOMPARE(c.wrongSender, 0);
        QCOMPARE(service.lateCallbacks(), 0);
        QCOMPARE(stats.activeEvents, 0);
        QCOMPARE(stats.raisedPeriods, 0);
        QCOMPARE(platform::PostedMessageCount(), 0);
        QVERIFY(c.delivered > 0);
        QVERIFY(maxQueued <= platform::kPostedQueueLimit);
    }
};

QTEST_GUILESS_MAIN(TestStressLifetime)
#include "tst_stress_lifetime.moc"
