// Tests of the control layer the window is built from: the behaviour the window relies on.
#include <controls/TButton.h>
#include <controls/TLabel.h>
#include <controls/TPaintBox.h>
#include <controls/TTrackBar.h>
#include <mmtimer/Application.h>
#include <mmtimer/Exception.h>
#include <platform/testing/Verify.h>
#include <platform/testing/Wait.h>

#include <QFontMetrics>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>

namespace {

// Records what reaches the application's exception report while it lives.
struct ReportRecorder {
    // The sender is kept as a bare pointer for identity checks, so compare it while the control is
    // still alive.
    struct Report {
        QString message;
        QObject *sender;
    };
    QList<Report> reports;
    // Declared after reports, so it is destroyed first and the earlier reporter is back before the
    // list goes. The lambda holds this, so a recorder must stay at its address.
    platform::ScopedExceptionReporter scope{[this](const std::exception &E, QObject *Sender) {
        reports.append({E.what(), Sender});
    }};
};

// Gives each quarter its own colour, so one pixel tells which part of the picture landed there.
// With Size 20 the split is at 10: (9, 9) is red and (10, 10) yellow.
QPixmap quadrants(int Size)
{
    QPixmap pixmap(Size, Size);
    QPainter painter(&pixmap);
    const int half = Size / 2;
    painter.fillRect(0, 0, half, half, Qt::red);
    painter.fillRect(half, 0, Size - half, half, Qt::green);
    painter.fillRect(0, half, half, Size - half, Qt::blue);
    painter.fillRect(half, half, Size - half, Size - half, Qt::yellow);
    return pixmap;
}

} // namespace

// Qt Test runs each private slot as a test, except that a slot ending in _data supplies the rows
// for the slot named before that suffix. Rename the two together.
class TestControls : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void trackBarWrite_data();
    void trackBarWrite();
    void trackBarRangeClampsSilently();
    void trackBarHandlerErrors();
    void buttonHandlerErrorIsReported();
    void labelSizesToCaption_data();
    void labelSizesToCaption();
    void paintBoxKeepsWhatWasDrawn();
};

void TestControls::trackBarWrite_data()
{
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("written");
    QTest::addColumn<int>("position");
    QTest::addColumn<int>("changes");

    QTest::newRow("new value") << 500 << 700 << 700 << 1;
    QTest::newRow("same value") << 500 << 500 << 500 << 0;
    QTest::newRow("above the top clamps") << 500 << 5000 << 1000 << 1;
    // Starting on the limit separates clamping from changing: 1001 becomes 1000, which is already
    // the position, so no OnChange is due.
    QTest::newRow("above the top at the top") << 1000 << 1001 << 1000 << 0;
    QTest::newRow("below the bottom clamps") << 500 << -3 << 1 << 1;
    QTest::newRow("below the bottom at the bottom") << 1 << 0 << 1 << 0;
}

void TestControls::trackBarWrite()
{
    QFETCH(int, start);
    QFETCH(int, written);
    QFETCH(int, position);
    QFETCH(int, changes);

    TTrackBar bar;
    bar.SetMax(1000);
    bar.SetMin(1);
    // Placed before the spy is made, so the move to the start is not counted.
    bar.SetPosition(start);
    QSignalSpy change(&bar, &TTrackBar::OnChange);
    // The handler sees the slider at its new place already.
    QList<int> seen;
    connect(&bar, &TTrackBar::OnChange, this, [&](QObject *Sender) {
        // On failure QCOMPARE leaves only this lambda; seen then stays empty, so the comparison at
        // the end fails too.
        QCOMPARE(Sender, &bar);
        seen << bar.Position();
    });

    bar.SetPosition(written);

    QCOMPARE(bar.Position(), position);
    QCOMPARE(change.size(), changes);
    if (changes)
        QCOMPARE(seen, QList<int>({position}));
}

void TestControls::trackBarRangeClampsSilently()
{
    TTrackBar bar;
    // Attached before the range is set, so a signal from any of the range writes would show up in
    // the final count.
    QSignalSpy change(&bar, &TTrackBar::OnChange);
    bar.SetMax(1000);
    bar.SetMin(1); // moves the position from 0 to 1
    QCOMPARE(bar.Position(), 1);
    bar.SetPosition(900);
    // The new maximum lies below the position, which must fall from 900 to 800 without OnChange.
    bar.SetMax(800);
    QCOMPARE(bar.Position(), 800);
    QCOMPARE(change.size(), 1); // the write only
}

void TestControls::trackBarHandlerErrors()
{
    ReportRecorder recorder;
    TTrackBar bar;
    bar.SetMax(10);
    connect(&bar, &TTrackBar::OnChange, this, [] { throw platform::Exception("handler failed"); });

    // A written position hands the error to the writer.
    QVERIFY_THROWS_EXCEPTION(platform::Exception, bar.SetPosition(5));
    // The position was stored before the handler threw and is not rolled back.
    QCOMPARE(bar.Position(), 5);
    QVERIFY(recorder.reports.isEmpty());

    // A user's scroll: reported with the track bar as sender, and the control goes on.
    QTest::keyClick(&bar, Qt::Key_Right);
    // The second key shows that the first error did not stop the control: 5 goes to 6, then 7,
    // with one report for each.
    QTest::keyClick(&bar, Qt::Key_Right);
    QCOMPARE(bar.Position(), 7);
    QCOMPARE(recorder.reports.size(), 2);
    QCOMPARE(recorder.reports.first().message, QStringLiteral("handler failed"));
    QCOMPARE(recorder.reports.first().sender, &bar);
}

void TestControls::buttonHandlerErrorIsReported()
{
    ReportRecorder recorder;
    TButton button;
    button.resize(60, 30);
    int calls = 0;
    connect(&button, &TButton::OnClick, this, [&] {
        // Counted before the throw, so calls includes the clicks whose handler failed.
        ++calls;
        throw platform::Exception("click failed");
    });

    QTest::mouseClick(&button, Qt::LeftButton);
    QTest::keyClick(&button, Qt::Key_Space);

    QCOMPARE(calls, 2);
    QCOMPARE(recorder.reports.size(), 2);
    QCOMPARE(recorder.reports.at(1).message, QStringLiteral("click failed"));
    QCOMPARE(recorder.reports.at(1).sender, &button);
    // The exception must not leave the button stuck in its pressed state.
    QVERIFY(!button.isDown());
}

void TestControls::labelSizesToCaption_data()
{
    QTest::addColumn<QString>("caption");
    // An empty caption has width 0 but still the height of one line.
    QTest::newRow("empty") << QString();
    QTest::newRow("one digit") << "7";
    QTest::newRow("most negative count") << "-2147483648";
    QTest::newRow("korean") << "주기(단위: 밀리초)";
    // Measured as its eight literal characters; read as rich text it would be only as wide as the
    // x.
    QTest::newRow("markup stays text") << "<b>x</b>";
}

void TestControls::labelSizesToCaption()
{
    QFETCH(QString, caption);

    QWidget window;
    QFont font(QStringLiteral("DejaVu Sans"));
    // A pixel size keeps the font metrics independent of the screen's resolution. The label gets
    // this font by inheritance from the window.
    font.setPixelSize(12);
    window.setFont(font);
    TLabel label(&window);
    // The 200 by 50 size is there to be replaced by the caption's; only the corner must survive.
    label.setGeometry(30, 40, 200, 50);
    label.SetCaption(caption);
    QCOMPARE(label.Caption(), caption);
    QCOMPARE(label.pos(), QPoint(30, 40));
    QCOMPARE(label.size(),
             QSize(QFontMetrics(font).horizontalAdvance(caption), QFontMetrics(font).height()));

    // A larger font, as on a denser display: the size follows, the corner stays.
    font.setPixelSize(24);
    window.setFont(font);
    QCOMPARE(label.pos(), QPoint(30, 40));
    QCOMPARE(label.size(),
             QSize(QFontMetrics(font).horizontalAdvance(caption), QFontMetrics(font).height()));
}

void TestControls::paintBoxKeepsWhatWasDrawn()
{
    QWidget window;
    TPaintBox box(&window);
    box.setGeometry(10, 10, 50, 40);
    const QPixmap picture = quadrants(20);
    const QColor none(0, 0, 0, 0);

    box.Canvas()->Draw(5, 5, QPixmap()); // nothing for a missing graphic
    QCOMPARE(box.Surface().size(), QSize(50, 40));
    QCOMPARE(box.Surface().pixelColor(5, 5), none);

    box.Canvas()->Draw(0, 0, picture);
    // Only 10 by 5 pixels fit, so surface pixel (49, 39) is picture pixel (9, 4), in the red
    // quarter.
    box.Canvas()->Draw(40, 35, picture);  // runs off the right and bottom: clipped
    // Surface column 0 shows picture column 10, so (0, 25) is picture pixel (10, 0), green, and
    // (0, 39) is (10, 14), yellow.
    box.Canvas()->Draw(-10, 25, picture); // off the left edge: its right half shows
    const QImage surface = box.Surface();
    QCOMPARE(surface.size(), QSize(50, 40));
    QCOMPARE(surface.pixelColor(0, 0), QColor(Qt::red));
    QCOMPARE(surface.pixelColor(19, 19), QColor(Qt::yellow));
    QCOMPARE(surface.pixelColor(49, 39), QColor(Qt::red)); // the second drawing's corner
    QCOMPARE(surface.pixelColor(0, 25), QColor(Qt::green));
    QCOMPARE(surface.pixelColor(0, 39), QColor(Qt::yellow));
    QCOMPARE(surface.pixelColor(30, 5), none);

    // A later drawing covers only its own area; growing the box keeps everything.
    box.Canvas()->Draw(10, 10, picture);
    box.resize(60, 50);
    const QImage grown = box.Surface();
    QCOMPARE(grown.size(), QSize(60, 50));
    QCOMPARE(grown.pixelColor(0, 0), QColor(Qt::red));
    // This pixel was yellow from the first drawing; the later one puts its red corner here.
    QCOMPARE(grown.pixelColor(10, 10), QColor(Qt::red));
    QCOMPARE(grown.pixelColor(49, 39), QColor(Qt::red));
    // The area gained by growing starts out transparent.
    QCOMPARE(grown.pixelColor(55, 45), none);

    // What is shown comes from what was kept.
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window, platform::testing::kWaitMs));
    // Picture pixel (9, 9) of the last drawing; the first drawing alone would give yellow here.
    QCOMPARE(box.grab().toImage().pixelColor(19, 19), QColor(Qt::red));
}

QTEST_MAIN(TestControls)
#include "tst_controls.moc"
