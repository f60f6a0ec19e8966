// The tick record the service's callback leaves for the timer's thread: what a take stands for,
// and that a take and the flag hold against a writer on another thread. Internal (test).
#include <mmtimer/TickCore_p.h>

#include <QDeadlineTimer>
#include <QTest>

#include <atomic>
#include <cstdint>
#include <thread>

using mmtimer::detail::TickRecord;

namespace {

// The bound of a wait for the other thread: only a failing test reaches it.
constexpr int kWaitMs = 60000;

void count(TickRecord &record, std::int64_t dueNs, std::int64_t leadNs)
{
    const TickRecord::Tick tick{dueNs, leadNs};
    TickRecord::write(&record, &tick);
}

} // namespace

class TestTickRecord : public QObject {
    Q_OBJECT

private slots:
    void takeStandsForTheTicksSinceTheLast();
    void takeIsOneStepAgainstTheWriter();
    void flagIsSetAfterItsTickIsCounted();
};

// Each take has the ticks counted since the one before and the latest tick's due time and lead;
// a skip drops ticks without touching the flag; only disarm clears the flag.
void TestTickRecord::takeStandsForTheTicksSinceTheLast()
{
    TickRecord record;
    QVERIFY(!record.pending());
    TickRecord::Taken taken = record.take();
    QCOMPARE(taken.ticks, 0u);
    QCOMPARE(taken.latest.dueNs, 0);

    count(record, 10, 1);
    count(record, 20, 2);
    count(record, 30, 3);
    QVERIFY(record.pending());
    QCOMPARE(record.untaken(), 3u);
    taken = record.take();
    QCOMPARE(taken.ticks, 3u);
    QCOMPARE(taken.latest.dueNs, 30);
    QCOMPARE(taken.latest.leadNs, 3);
    taken = record.take();
    QCOMPARE(taken.ticks, 0u);
    QCOMPARE(taken.latest.dueNs, 30); // a call that repeats a raising one reads it again
    QVERIFY(record.pending());
    record.disarm();
    QVERIFY(!record.pending());

    count(record, 40, 4);
    count(record, 50, 5);
    record.skip();
    QCOMPARE(record.untaken(), 0u);
    QVERIFY(record.pending());
    QCOMPARE(record.take().ticks, 0u);
    count(record, 60, 6);
    taken = record.take();
    QCOMPARE(taken.ticks, 1u);
    QCOMPARE(taken.latest.dueNs, 60);
    QCOMPARE(taken.latest.leadNs, 6);
}

// One writer counts ticks numbered 1, 2, ... (its due time is its number, its lead the negative)
// while this thread takes as fast as it can: every take's latest tick is exactly the last it
// took, with that tick's own lead, and the takes add up to every tick, each once.
void TestTickRecord::takeIsOneStepAgainstTheWriter()
{
    constexpr std::int64_t kTicks = 300000;
    TickRecord record;
    std::atomic<bool> go{false};
    std::thread writer([&] {
        while (!go)
            std::this_thread::yield();
        for (std::int64_t i = 1; i <= kTicks; ++i)
            count(record, i, -i);
    });
    go = true;
    std::uint64_t total = 0;
    int takes = 0;
    int torn = 0;
    const QDeadlineTimer bound(kWaitMs);
    while (total < std::uint64_t(kTicks) && !bound.hasExpired()) {
        const TickRecord::Taken taken = record.take();
        total += taken.ticks;
        if (taken.ticks == 0)
            continue;
        ++takes;
        if (taken.latest.dueNs != std::int64_t(total) || taken.latest.leadNs != -taken.latest.dueNs)
            ++torn;
    }
    writer.join();
    QCOMPARE(total, std::uint64_t(kTicks));
    QCOMPARE(record.take().ticks, 0u);
    QCOMPARE(torn, 0);
    qInfo("%d takes", takes);
}

// Round by round, the writer counts one tick once this thread has disarmed the flag; a take as
// soon as the flag is seen must find that tick and its due time. As many rounds as fit in a few
// seconds, up to kRounds, so a loaded machine runs fewer rather than failing.
void TestTickRecord::flagIsSetAfterItsTickIsCounted()
{
    constexpr int kRounds = 200000;
    TickRecord record;
    std::atomic<int> disarmed{0}; // rounds this thread is done with
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int round = 1; round <= kRounds; ++round) {
            while (disarmed.load(std::memory_order_acquire) < round - 1) {
                if (stop.load())
                    return;
                std::this_thread::yield();
            }
            count(record, round, 0);
        }
    });
    int rounds = 0;
    int empty = 0;
    int wrongDue = 0;
    const QDeadlineTimer budget(5000);
    const QDeadlineTimer bound(kWaitMs);
    while (rounds < kRounds && !budget.hasExpired()) {
        while (!record.pending() && !bound.hasExpired())
            std::this_thread::yield();
        const TickRecord::Taken taken = record.take();
        ++rounds;
        empty += taken.ticks == 0 ? 1 : 0;
        wrongDue += taken.latest.dueNs == rounds ? 0 : 1;
        record.disarm();
        disarmed.store(rounds, std::memory_order_release);
    }
    stop = true;
    writer.join();
    QVERIFY(!bound.hasExpired());
    QCOMPARE(empty, 0);
    QCOMPARE(wrongDue, 0);
    qInfo("%d rounds", rounds);
}

QTEST_GUILESS_MAIN(TestTickRecord)
#include "tst_tickrecord.moc"
