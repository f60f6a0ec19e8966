// A console clock: prints the time every 250 ms, ten lines, then quits. It is an ordinary
// QTimer program, made precise by one word. The only changes from its QTimer version are
//     #include <QTimer>    ->  #include <mmtimer/Timer.h>
//     QTimer              ->  mmtimer::Timer
// (the second wherever the class is named). The build makes that QTimer version from this file
// by the reverse change, and runs both.
#include <mmtimer/Timer.h>

#include <QCoreApplication>
#include <QTime>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);

    mmtimer::Timer clock;
    int lines = 0;
    QObject::connect(&clock, &mmtimer::Timer::timeout, &app, [&] {
        const QString now = QTime::currentTime().toString("hh:mm:ss.zzz");
        std::printf("%2d  %s\n", ++lines, qPrintable(now));
        std::fflush(stdout);
        if (lines == 10) {
            clock.stop();
            // Quit from the event loop, once this slot has returned.
            mmtimer::Timer::singleShot(0, &app, &QCoreApplication::quit);
        }
    });
    clock.start(250);
    return app.exec();
}
