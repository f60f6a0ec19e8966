// A QML program that uses the module and the C++ library together: a 5 ms MMTimer in QML
// (import MMTimer) and a 5 ms TMMTimer in C++ each count their ticks on a QCoreApplication.
// Then the process must have exactly one timer service thread, however the module came in.
// With MMTIMER_QML_IMPORT_DIR the module is loaded as a plugin from that import directory, and
// only from there; without it, nothing sets an import path.
#include <mmtimer/MMTimer.h>
#include <mmtimer/TimerService.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QTimer>
#include <QUrl>

#include <cstdio>
#include <memory>

namespace {

// Threads of this process named as the timer service names its thread.
int serviceThreads()
{
    int count = 0;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(task) + QStringLiteral("/comm"));
        if (comm.open(QIODevice::ReadOnly) &&
            comm.readAll().trimmed() == QByteArray(platform::kServiceThreadName))
            ++count;
    }
    return count;
}

constexpr int kWanted = 20;

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QQmlEngine engine;
#ifdef MMTIMER_QML_IMPORT_DIR
    engine.setImportPathList({QStringLiteral(MMTIMER_QML_IMPORT_DIR)});
#endif

    QQmlComponent component(&engine);
    component.setData(R"(
import MMTimer

MMTimer {
    property int count: 0
    property int ticks: 0
    interval: 5
    running: true
    repeat: true
    onTriggered: {
        count++
        ticks += expirations
    }
}
)",
                      QUrl(QStringLiteral("consumer.qml")));
    const std::unique_ptr<QObject> qmlTimer(component.create());
    if (!qmlTimer) {
        std::fprintf(stderr, "%s", qPrintable(component.errorString()));
        return 1;
    }

    int ticks = 0;
    TMMTimer timer(&app);
    timer.SetInterval(5);
    timer.SetOnTimer([&](QObject *) {
        ++ticks;
        if (ticks >= kWanted && qmlTimer->property("count").toInt() >= kWanted)
            app.quit();
    });
    QTimer::singleShot(60000, &app, [&] { app.exit(1); }); // generous: counts, not times

    const int status = app.exec();
    const int count = qmlTimer->property("count").toInt();
    const int qmlTicks = qmlTimer->property("ticks").toInt();
    const int threads = serviceThreads();
    std::printf("C++: %d ticks; QML: %d triggers standing for %d ticks; %d service thread(s)\n",
                ticks, count, qmlTicks, threads);
    return status == 0 && count >= kWanted && qmlTicks >= count && threads == 1 ? 0 : 1;
}
