// Console demonstration: a TMMTimer at 100 ms prints ten ticks with their measured spacing.
#include <mmtimer/MMTimer.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);

    // Without an owner the timer starts at once with its default 1000 ms; SetInterval then
    // restarts it at 100.
    TMMTimer timer(nullptr);
    timer.SetInterval(100);

    QElapsedTimer clock;
    clock.start();
    // Zero makes the first spacing the time since clock.start(), not a gap between two ticks.
    qint64 previous = 0;
    int ticks = 0;
    timer.SetOnTimer([&](QObject *) {
        const qint64 now = clock.nsecsElapsed();
        std::printf("tick %2d  at %8.3f ms  spacing %7.3f ms\n", ++ticks,
                    static_cast<double>(now) / 1e6, static_cast<double>(now - previous) / 1e6);
        std::fflush(stdout);
        previous = now;
        if (ticks == 10)
            app.quit();
    });
    return app.exec();
}
