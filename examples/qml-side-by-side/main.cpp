// mmtimer-qml-side-by-side: one window, QML's Timer and MMTimer at the same period, each moving
// a marker and showing how many ticks it owes, made and missed, and how late it was.
#include <QCommandLineParser>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QUrl>

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("QML's Timer and MMTimer side by side, at one period."));
    parser.addHelpOption();
    const QCommandLineOption periodOption(QStringLiteral("period"),
                                          QStringLiteral("The period at start, 1 to 100 ms."),
                                          QStringLiteral("ms"), QStringLiteral("10"));
    const QCommandLineOption secondsOption(
        QStringLiteral("seconds"),
        QStringLiteral("Quit after S seconds, saying each timer's figures (default: run until "
                       "closed)."),
        QStringLiteral("S"), QStringLiteral("0"));
    parser.addOptions({periodOption, secondsOption});
    // Ends the program itself on --help or an unknown option, so the code below sees only parsed
    // options.
    parser.process(app);
    bool ok = false, okSeconds = false;
    const int period = parser.value(periodOption).toInt(&ok);
    const double seconds = parser.value(secondsOption).toDouble(&okSeconds);
    // Text that is no number clears its flag, so "ten", 0 and 101 are all refused as periods,
    // while 0 seconds passes. showHelp exits with status 2 and does not return.
    if (!ok || period < 1 || period > 100 || !okSeconds || seconds < 0)
        parser.showHelp(2);

    QQmlApplicationEngine engine;
    // Set before load, since the engine applies these values while it creates the root object.
    engine.setInitialProperties({{QStringLiteral("initialPeriod"), period},
                                 {QStringLiteral("quitAfter"), seconds}});
    const QUrl main(QStringLiteral("qrc:/SideBySide/Main.qml"));
    QObject::connect(
        &engine, &QQmlApplicationEngine::objectCreated, &app,
        [main](QObject *object, const QUrl &url) {
            // A null object means that the main file could not be created; without this exit the
            // loop would run on with no window.
            if (!object && url == main)
                QCoreApplication::exit(1);
        },
        Qt::QueuedConnection);
    // A failure can be signalled during this call, before exec has started, when exit would have
    // no effect. The queued connection holds it until the loop runs.
    engine.load(main);
    return app.exec();
}
