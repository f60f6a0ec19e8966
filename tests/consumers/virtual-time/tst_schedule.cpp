// A day of a periodic timer and a half-hour single shot, tested on virtual time in a moment.
#include <mmtimer/Timer.h>
#include <mmtimer/VirtualTime.h>

#include <QElapsedTimer>
#include <QTest>

#include <chrono>
#include <vector>

using namespace std::chrono_literals;

class TestSchedule : public QObject {
    Q_OBJECT

private slots:
    void dayOfMinutes()
    {
        mmtimer::testing::VirtualTime time; // every timer started from here on is on it
        const auto start = time.now();
        mmtimer::Timer timer;
        std::vector<std::chrono::steady_clock::time_point> due;
        connect(&timer, &mmtimer::Timer::timeout, this, [&] { due.push_back(timer.dueTime()); });
        timer.start(1min);

        QElapsedTimer real;
        real.start();
        time.advance(24h);
        qInfo("24 h of 1 min ticks in %lld ms", static_cast<long long>(real.elapsed()));

        QCOMPARE(due.size(), std::size_t(24 * 60));
        QCOMPARE(due.front(), start + 1min);
        QCOMPARE(due.back(), start + 24h);
        QCOMPARE(timer.remainingTime(), 60 * 1000);
    }

    void halfHourSingleShot()
    {
        mmtimer::testing::VirtualTime time;
        int fired = 0;
        mmtimer::Timer::singleShot(30min, this, [&] { ++fired; });
        time.advance(30min - 1ms);
        QCOMPARE(fired, 0);
        time.advance(1ms);
        QCOMPARE(fired, 1);
        time.advance(24h);
        QCOMPARE(fired, 1);
    }

    // A laptop lid closed for two hours: a boot-time timer gets the ticks of the sleep at
    // once, merged into one timeout, and every timer hears how long the machine slept.
    void sleepOnTheBootTimeClock()
    {
        mmtimer::testing::VirtualTime time;
        mmtimer::Timer timer;
        timer.setClock(mmtimer::Timer::BootTimeClock);
        std::chrono::nanoseconds slept{0};
        int timeouts = 0;
        connect(&timer, &mmtimer::Timer::resumed, this,
                [&](std::chrono::nanoseconds s) { slept = s; });
        connect(&timer, &mmtimer::Timer::timeout, this, [&] {
            ++timeouts;
            QVERIFY(timer.afterResume());
        });
        timer.start(1h);
        time.advance(30min);
        time.sleep(2h);
        QCOMPARE(slept, std::chrono::nanoseconds(2h));
        QCOMPARE(timeouts, 1);
    }
};

QTEST_GUILESS_MAIN(TestSchedule)
#include "tst_schedule.moc"
