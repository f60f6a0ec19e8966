// A QML program's use of the installed module: import MMTimer, and a 5 ms MMTimer counts its
// triggers on a QCoreApplication.
#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QTimer>
#include <QUrl>

#include <cstdio>
#include <memory>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QQmlEngine engine;
    // Only the staged import directory, so the module can come from nowhere else.
    engine.setImportPathList({QStringLiteral(MMTIMER_QML_IMPORT_DIR)});
    QObject::connect(&engine, &QQmlEngine::quit, &app, &QCoreApplication::quit,
                     Qt::QueuedConnection);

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
        if (count === 20)
            Qt.quit()
    }
}
)",
                      QUrl(QStringLiteral("consumer.qml")));
    const std::unique_ptr<QObject> timer(component.create());
    if (!timer) {
        std::fprintf(stderr, "%s", qPrintable(component.errorString()));
        return 1;
    }
    QTimer::singleShot(60000, &app, [&] { app.exit(1); }); // generous: counts, not times

    const int status = app.exec();
    const int count = timer->property("count").toInt();
    const int ticks = timer->property("ticks").toInt();
    std::printf("%d triggers standing for %d ticks\n", count, ticks);
    return status == 0 && count == 20 && ticks >= count ? 0 : 1;
}
