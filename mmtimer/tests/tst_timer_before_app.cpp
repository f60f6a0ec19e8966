// Timers started before the application exists, as a static initialiser or the start of main()
// may start them: no warning, and their timeouts come once the application's event loop runs,
// as QTimer's zero single shots made then do.
#include "TestSupport.h"

#include <mmtimer/Timer.h>

#include <QStringList>
#include <QTest>

using mmtimer::testing::waitFor;

namespace {

QStringList s_warnings;
int s_oneShots = 0;
int s_periodicCalls = 0;
mmtimer::Timer *s_periodic = nullptr;

void recordWarning(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    if (type == QtWarningMsg)
        s_warnings << text;
}

} // namespace

class TestTimerBeforeApp : public QObject {
    Q_OBJECT

public:
    // Before QCoreApplication, from the test's main().
    static void initMain()
    {
        const QtMessageHandler previous = qInstallMessageHandler(&recordWarning);
        mmtimer::Timer::singleShot(0, [] { ++s_oneShots; });
        mmtimer::Timer::singleShot(5, [] { ++s_oneShots; });
        s_periodic = new mmtimer::Timer;
        QObject::connect(s_periodic, &mmtimer::Timer::timeout, [] { ++s_periodicCalls; });
        s_periodic->start(5);
        qInstallMessageHandler(previous);
    }

private slots:
    void timeoutsComeOnceTheLoopRuns()
    {
        QCOMPARE(s_warnings, QStringList());
        QVERIFY(waitFor([] { return s_oneShots == 2 && s_periodicCalls >= 2; }));
        QCOMPARE(s_oneShots, 2);
        delete s_periodic;
    }
};

QTEST_GUILESS_MAIN(TestTimerBeforeApp)
#include "tst_timer_before_app.moc"
