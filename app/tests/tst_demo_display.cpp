// The built mmtimer-demo on a real X display: it opens its window, ticks, and ends with
// status 0 when "나가기" is clicked. Uses the display in DISPLAY (ctest runs it under
// `xvfb-run -a`, a fresh Xvfb) and skips when there is none. Needs xdotool, xwininfo and
// ImageMagick's import.
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTest>

#include <optional>

namespace {

const QString kTitle = QStringLiteral("MMTimer Test");
// The bound of a wait for the program, a minute as in every other test: a program started under
// a sanitizer on a loaded machine may take a while to show its window.
constexpr int kWaitMs = 60000;

struct WindowInfo {
    QPoint position;
    QSize size;
};

} // namespace

class TestDemoOnDisplay : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void opensTicksAndClosesWithStatus0();

private:
    QByteArray run(const QString &Program, const QStringList &Arguments, bool *Ok = nullptr);
    std::optional<QString> findWindow();
    WindowInfo windowInfo(const QString &Id);
    QByteArray captureLabel(const QString &Id);

    QString m_display;
};

void TestDemoOnDisplay::initTestCase()
{
    for (const char *tool : {"xdotool", "xwininfo", "import"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            QSKIP(qPrintable(QStringLiteral("%1 is not installed").arg(QLatin1String(tool))));

    m_display = qEnvironmentVariable("DISPLAY");
    if (m_display.isEmpty())
        QSKIP("no DISPLAY (ctest runs this under xvfb-run, which sets one)");
}

QByteArray TestDemoOnDisplay::run(const QString &Program, const QStringList &Arguments, bool *Ok)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), m_display);
    process.setProcessEnvironment(environment);
    process.start(Program, Arguments);
    const bool finished = process.waitForFinished(20000);
    if (Ok)
        *Ok = finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    return process.readAllStandardOutput();
}

std::optional<QString> TestDemoOnDisplay::findWindow()
{
    bool ok = false;
    const QByteArray ids = run(QStringLiteral("xdotool"),
                               {"search", "--onlyvisible", "--name", '^' + kTitle + '$'}, &ok);
    const QString first = QString::fromLatin1(ids).section(QLatin1Char('\n'), 0, 0).trimmed();
    if (!ok || first.isEmpty())
        return std::nullopt;
    return first;
}

WindowInfo TestDemoOnDisplay::windowInfo(const QString &Id)
{
    const QString text = QString::fromLatin1(run(QStringLiteral("xwininfo"), {"-id", Id}));
    const auto field = [&](const char *name) {
        const QRegularExpression pattern(
            QStringLiteral("%1:\\s*(-?\\d+)").arg(QLatin1String(name)));
        return pattern.match(text).captured(1).toInt();
    };
    return {QPoint(field("Absolute upper-left X"), field("Absolute upper-left Y")),
            QSize(field("Width"), field("Height"))};
}

// The pixels where LblTest shows the count.
QByteArray TestDemoOnDisplay::captureLabel(const QString &Id)
{
    return run(QStringLiteral("import"),
               {"-silent", "-window", Id, "-crop", "120x16+16+96", "+repage", "gray:-"});
}

void TestDemoOnDisplay::opensTicksAndClosesWithStatus0()
{
    QProcess demo;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), m_display);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // In a sanitizer build: libxkbcommon-x11 hands strndup buffers without a terminator,
    // which AddressSanitizer's strndup check reads past; the X and D-Bus client libraries keep
    // allocations until exit; and Qt's X11 and D-Bus threads synchronise in ways that
    // ThreadSanitizer cannot see in Debian's Qt. None of it is ours to fix. The window's own
    // code is checked by the offscreen tests, which build the same window in-process.
    const auto append = [&](const QString &Name, const QString &Options) {
        const QString before = environment.value(Name);
        environment.insert(Name, before + (before.isEmpty() ? "" : ":") + Options);
    };
    append(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("intercept_strndup=0:detect_leaks=0"));
    append(QStringLiteral("TSAN_OPTIONS"), QStringLiteral("report_bugs=0"));
    demo.setProcessEnvironment(environment);
    demo.setProcessChannelMode(QProcess::ForwardedChannels);
    demo.start(QStringLiteral(MMTIMER_DEMO_PATH), QStringList());
    QVERIFY2(demo.waitForStarted(10000), qPrintable(demo.errorString()));
    const auto stop = qScopeGuard([&] {
        if (demo.state() != QProcess::NotRunning) {
            demo.kill();
            demo.waitForFinished(5000);
        }
    });

    std::optional<QString> id;
    QElapsedTimer waited;
    waited.start();
    while (!(id = findWindow()) && waited.elapsed() < kWaitMs)
        QTest::qWait(100);
    QVERIFY2(id, "no window titled \"MMTimer Test\" appeared");
    const WindowInfo info = windowInfo(*id);
    QCOMPARE(info.size, QSize(861, 559));
    // On a bare Xvfb no window manager adds a frame, so the client area starts at (109, 109).
    if (qEnvironmentVariableIsSet("MMTIMER_BARE_DISPLAY"))
        QCOMPARE(info.position, QPoint(109, 109));

    // The count in LblTest changes as the timer ticks (every 500 ms); watch for two changes.
    QByteArray shown = captureLabel(*id);
    QVERIFY(!shown.isEmpty());
    int changes = 0;
    waited.restart();
    while (changes < 2 && waited.elapsed() < kWaitMs) {
        QTest::qWait(100);
        const QByteArray now = captureLabel(*id);
        if (!now.isEmpty() && now != shown) {
            ++changes;
            shown = now;
        }
    }
    QVERIFY2(changes == 2, "LblTest did not change as the timer ticked");

    // A screenshot of the whole screen, kept beside the test for a person to look at.
    bool saved = false;
    const QString screenshot = QDir::current().absoluteFilePath("mmtimer-demo-display.png");
    run(QStringLiteral("import"), {"-silent", "-window", "root", screenshot}, &saved);
    if (saved)
        qInfo("screenshot: %s", qPrintable(screenshot));

    // "나가기" sits at (168, 112), 61 x 29, in the client area.
    const QPoint close = info.position + QPoint(168 + 30, 112 + 14);
    // --sync returns once the pointer is there, so the click cannot land where it was.
    bool moved = false;
    run(QStringLiteral("xdotool"),
        {"mousemove", "--sync", QString::number(close.x()), QString::number(close.y())}, &moved);
    QVERIFY(moved);
    bool clicked = false;
    run(QStringLiteral("xdotool"), {"click", "1"}, &clicked);
    QVERIFY(clicked);

    QVERIFY2(demo.waitForFinished(20000), "the program did not end after the click");
    QCOMPARE(demo.exitStatus(), QProcess::NormalExit);
    QCOMPARE(demo.exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestDemoOnDisplay)
#include "tst_demo_display.moc"
