// A consumer's program: a TMMTimer at 5 ms counts ticks on a QCoreApplication.
#include <mmtimer/MMTimer.h>

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);

    int ticks = 0;
    TMMTimer timer(&app);
    timer.SetInterval(5);
    timer.SetOnTimer([&](QObject *) {
        if (++ticks == 20)
            app.quit();
    });
    QTimer::singleShot(60000, &app, [&] { app.exit(1); }); // generous: counts, not times

    const int status = app.exec();
    std::printf("%d ticks\n", ticks);
    return status;
}
