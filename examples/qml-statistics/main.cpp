// mmtimer-qml-statistics: one window, an MMTimer at 1 ms with its statistics shown live, a choice
// of missed-tick policy and a button that stalls the GUI thread to make ticks late. --policy and
// --stalls set the choice and the stalls at start.
#include <QCommandLineParser>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QUrl>

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("An MMTimer's statistics, live."));
    parser.addHelpOption();
    const QCommandLineOption policyOption(
        QStringLiteral("policy"),
        QStringLiteral("The policy at start: merge, burst, droplate, slip."),
        QStringLiteral("name"), QStringLiteral("merge"));
    const QCommandLineOption stallsOption(
        QStringLiteral("stalls"), QStringLiteral("Stall the GUI thread 50 ms every second."));
    parser.addOptions({policyOption, stallsOption});
    parser.process(app);
    const QStringList policies{QStringLiteral("merge"), QStringLiteral("burst"),
                               QStringLiteral("droplate"), QStringLiteral("slip")};
    const qsizetype policy = policies.indexOf(parser.value(policyOption));
    if (policy < 0)
        parser.showHelp(2);

    QQmlApplicationEngine engine;
    engine.setInitialProperties({{QStringLiteral("initialPolicy"), int(policy)},
                                 {QStringLiteral("initialStalls"), parser.isSet(stallsOption)}});
    const QUrl main(QStringLiteral("qrc:/Statistics/Main.qml"));
    QObject::connect(
        &engine, &QQmlApplicationEngine::objectCreated, &app,
        [main](QObject *object, const QUrl &url) {
            if (!object && url == main)
                QCoreApplication::exit(1);
        },
        Qt::QueuedConnection);
    engine.load(main);
    return app.exec();
}
