// Tests of the timer test window: its stored layout and resources, start-up, the handlers and
// the failure reports, driven through the real TMMTimer by a scripted timer service.
#include "BoxWatcher.h"

#include <Unit1.h>

#include <controls/TApplication.h>
#include <platform/testing/ScriptedTimerService.h>
#include <platform/testing/Wait.h>

#include <QFileInfo>
#include <QFontInfo>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStyleOptionSlider>
#include <QTest>

#include <climits>
#include <memory>

using platform::Cardinal;
using platform::ScopedTimerService;
using platform::testing::ScriptedTimerService;

// TForm1 names this struct as a friend, which lets it write the private FTickCount; countWraps
// would otherwise need some two billion ticks to reach the wrap. It has to stay in the global
// namespace: inside the unnamed one below it would be a different type, without that access.
struct TForm1Probe {
    static void setTickCount(TForm1 &Form, platform::Integer Value) { Form.FTickCount = Value; }
};

namespace {

// The scripted service installed for the test's lifetime, and a watcher for message boxes.
// Declare it before the window, so the window goes first.
struct Fixture {
    // Members are destroyed in reverse order: the watcher, then the scope, then the service, so
    // the service still exists when the scope that refers to it ends.
    ScriptedTimerService service;
    ScopedTimerService scope{service};
    BoxWatcher watcher;

    // Fires the running event once and delivers the tick to the window, without sleeping.
    void tick()
    {
        // Exactly one event must be running, so a tick while paused fails here with 0. The failed
        // check leaves this helper, not the test that called it, which runs on with the failure
        // recorded.
        QCOMPARE(service.fireAll(), 1);
        // The tick reaches the window as a posted event. Without this call the caption and the
        // count would still be the old ones when tick() returns.
        QCoreApplication::sendPostedEvents();
    }
    // The calls since the last look, without event identifiers.
    QStringList takeCalls()
    {
        QStringList calls = service.takeCalls();
        // Identifiers depend on the service's numbering, so "timeKillEvent(7)" becomes
        // "timeKillEvent". The pattern is anchored at both ends; the other calls keep their
        // arguments, which the tests compare.
        calls.replaceInStrings(QRegularExpression(QStringLiteral("^timeKillEvent\\(\\d+\\)$")),
                               QStringLiteral("timeKillEvent"));
        return calls;
    }
};

// Empty when Surface shows Picture with its top-left corner at (X, Y), clipped to the surface;
// otherwise the first pixel that differs. Reads pixels in place: converting images this large
// would run on Qt's thread pool.
QString picturePlacedAt(const QImage &Surface, const QImage &Picture, int X, int Y)
{
    // A 400 x 400 picture at (-19, 39) on a 453 x 405 surface leaves columns 0 to 380 and rows 39
    // to 404 to compare. Pixels outside that area are not looked at, so what earlier drawings left
    // there does not matter.
    const QRect placed = QRect(QPoint(X, Y), Picture.size()).intersected(Surface.rect());
    // With no overlap the loops below would not run, and the empty result would pass for a match.
    if (placed.isEmpty())
        return QStringLiteral("nothing of the picture falls on the surface");
    // bottom() and right() of a QRect are the last row and column inside it, hence <= in both
    // loops.
    for (int y = placed.top(); y <= placed.bottom(); ++y) {
        for (int x = placed.left(); x <= placed.right(); ++x) {
            const QRgb shown = Surface.pixel(x, y);
            // Back to the picture's own coordinates: with X = -19, surface column 0 is picture
            // column 19.
            const QRgb source = Picture.pixel(x - X, y - Y);
            if (shown != source)
                return QStringLiteral("pixel (%1, %2) is %3, the picture's is %4")
                    .arg(x)
                    .arg(y)
                    .arg(shown, 8, 16)
                    .arg(source, 8, 16);
        }
    }
    return {};
}

// Where the current style draws the slider's handle, in the slider's coordinates. The place
// depends on the style as well as on the position, so a drag has to ask for it rather than assume
// a pixel.
QRect handleRect(const QSlider &Slider)
{
    // QSlider's own initStyleOption is protected, so the fields the style reads are copied by hand
    // from the public getters.
    QStyleOptionSlider option;
    option.initFrom(&Slider);
    option.orientation = Slider.orientation();
    option.minimum = Slider.minimum();
    option.maximum = Slider.maximum();
    option.sliderPosition = Slider.sliderPosition();
    option.sliderValue = Slider.value();
    option.singleStep = Slider.singleStep();
    option.pageStep = Slider.pageStep();
    option.tickPosition = Slider.tickPosition();
    option.tickInterval = Slider.tickInterval();
    // False puts the minimum at the left end; true would mirror the handle's place.
    option.upsideDown = false;
    option.subControls = QStyle::SC_All;
    return Slider.style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle,
                                          &Slider);
}

// A move with the left button held, as a drag sends it: QTest::mouseMove of Qt 5 only moves the
// cursor, which no widget sees on the offscreen platform.
void dragTo(QWidget &Widget, QPoint Position)
{
    // A move changes no button, so the button argument is NoButton, and the held one is given in
    // the set of pressed buttons.
    QMouseEvent move(QEvent::MouseMove, Position, Widget.mapToGlobal(Position), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    // sendEvent delivers at once and does not take the event over, so it may live on the stack,
    // and the slider has handled the move when this returns.
    QApplication::sendEvent(&Widget, &move);
}

void showAndWait(QWidget &Window)
{
    Window.show();
    // A timeout fails the running test but returns from this helper alone; the caller continues
    // with its next line.
    QVERIFY(QTest::qWaitForWindowExposed(&Window, platform::testing::kWaitMs));
}

// The button's caption names what a click will do: kStop stands there while the timer runs,
// kContinue while it is paused.
const QString kStop = QStringLiteral("중지");
const QString kContinue = QStringLiteral("계속");

} // namespace

// Qt Test runs initTestCase first, then the other slots, those with a _data partner once per row.
// Each test that needs a window builds its own Fixture and TForm1, so scripted results, recorded
// calls and message boxes do not carry over from one row to the next.
class TestUnit1 : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { m_app.Initialize(); }

    void layout_data();
    void layout();
    void windowSettings();
    void tabOrder();
    void carriedPicture();
    void carriedIcon();
    void applicationTitle_data();
    void applicationTitle();

    void startUp();
    void ticksWalkTheDiagonal();
    void countWraps_data();
    void countWraps();
    void repaintShowsTheLastDrawing();
    void stepButtons_data();
    void stepButtons();
    void pauseRetimeResume();
    void sliderDragWritesEachPosition();
    void sliderKeys_data();
    void sliderKeys();

    void failedPeriodChange_data();
    void failedPeriodChange();
    void failedPauseOrResume_data();
    void failedPauseOrResume();
    void failingFormCreateStillOpensTheWindow();
    void failingConstructorEndsWithStatus1();
    void closingEndsTheLoopAndStopsTheTimer();

private:
    // Built with the test object, after the QApplication that QTEST_MAIN makes. It lives through
    // all tests, and its Title() is the caption expected on the reports of failing handlers. Two
    // tests put a second TApplication beside it to get a Run() and main window of their own.
    TApplication m_app;
};

// The rectangles are left, top, width and height as stored. For the labels layout() uses just the
// left and top, so a wrong width in a TLabel row would go unnoticed.
void TestUnit1::layout_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("className");
    QTest::addColumn<QRect>("stored");
    // Empty for the controls without a caption: property() gives an invalid QVariant for a
    // property that does not exist, and its string is empty.
    QTest::addColumn<QString>("caption");

    // Creation order. LblInterval shows the period that FormCreate set.
    QTest::newRow("LblTest") << "LblTest" << QByteArray("TLabel") << QRect(16, 96, 24, 12)
                             << "라벨";
    QTest::newRow("LblIntervalLabel") << "LblIntervalLabel" << QByteArray("TLabel")
                                      << QRect(16, 72, 102, 12) << "주기(단위: 밀리초)";
    QTest::newRow("LblInterval") << "LblInterval" << QByteArray("TLabel") << QRect(124, 72, 57, 12)
                                 << "500";
    QTest::newRow("Image1") << "Image1" << QByteArray("TImage") << QRect(16, 164, 385, 373)
                            << QString();
    QTest::newRow("PaintBox1") << "PaintBox1" << QByteArray("TPaintBox")
                               << QRect(404, 132, 453, 405) << QString();
    QTest::newRow("Label1") << "Label1" << QByteArray("TLabel") << QRect(48, 140, 41, 13)
                            << "Label1";
    QTest::newRow("BtnPauseReplay")
        << "BtnPauseReplay" << QByteArray("TButton") << QRect(100, 112, 61, 29) << kStop;
    QTest::newRow("BtnClose") << "BtnClose" << QByteArray("TButton") << QRect(168, 112, 61, 29)
                              << "나가기";
    QTest::newRow("trbInterval") << "trbInterval" << QByteArray("TTrackBar")
                                 << QRect(8, 16, 321, 23) << QString();
    QTest::newRow("BtnDecrease") << "BtnDecrease" << QByteArray("TBitBtn") << QRect(204, 52, 33, 25)
                                 << "<";
    QTest::newRow("BtnIncrease") << "BtnIncrease" << QByteArray("TBitBtn") << QRect(248, 52, 33, 25)
                                 << ">";
}

void TestUnit1::layout()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, className);
    QFETCH(QRect, stored);
    QFETCH(QString, caption);

    Fixture fixture;
    TForm1 form;
    // Direct children only: a control that ended up inside another one would have coordinates
    // relative to that one, and its geometry would mean something else.
    auto *widget = form.findChild<QWidget *>(name, Qt::FindDirectChildrenOnly);
    QVERIFY(widget);
    QCOMPARE(QByteArray(widget->metaObject()->className()), className);
    QCOMPARE(widget->property("Caption").toString(), caption);

    if (className == "TLabel") {
        // Labels keep their left and top and take the size of their caption.
        const QFontMetrics metrics(widget->font());
        QCOMPARE(widget->pos(), stored.topLeft());
        // The expected size is computed from the font in use, since the width of a text depends on
        // the face installed on the machine.
        QCOMPARE(widget->size(), QSize(metrics.horizontalAdvance(caption), metrics.height()));
    } else {
        QCOMPARE(widget->geometry(), stored);
    }
}

void TestUnit1::windowSettings()
{
    Fixture fixture;
    TForm1 form;
    QCOMPARE(form.objectName(), QStringLiteral("Form1"));
    QCOMPARE(form.windowTitle(), QStringLiteral("MMTimer Test"));
    QCOMPARE(form.pos(), QPoint(109, 109));
    QCOMPARE(form.size(), QSize(861, 559));
    QCOMPARE(form.minimumSize(), QSize(861, 559)); // fixed: cannot be dragged to another size
    QCOMPARE(form.maximumSize(), QSize(861, 559));
    QVERIFY(form.isWindow());
    const Qt::WindowFlags flags = form.windowFlags();
    QVERIFY(flags.testFlag(Qt::WindowSystemMenuHint));
    QVERIFY(flags.testFlag(Qt::WindowMinimizeButtonHint));
    QVERIFY(flags.testFlag(Qt::WindowMaximizeButtonHint));
    QCOMPARE(form.palette().color(QPalette::Window), form.palette().color(QPalette::Button));

    // One 12-pixel font, "굴림" mapped to a Korean face that exists here, for every caption.
    QCOMPARE(form.font().family(), QStringLiteral("굴림"));
    QCOMPARE(form.font().pixelSize(), 12);
    // QFont returns the family that was asked for, QFontInfo the one that was found. The check on
    // font().family() therefore passes even where no matching face is installed; this one does
    // not.
    QVERIFY2(QFontInfo(form.font()).family().startsWith(QLatin1String("Nanum")),
             qPrintable(QFontInfo(form.font()).family()));
    const QList<QWidget *> captioned{form.LblTest,     form.LblIntervalLabel, form.LblInterval,
                                     form.Label1,      form.BtnPauseReplay,   form.BtnClose,
                                     form.BtnDecrease, form.BtnIncrease};
    for (QWidget *control : captioned)
        QCOMPARE(control->font(), form.font());

    // The layout's controls in creation order, then the timer.
    QStringList created;
    // A QObject lists its children in the order they were added. Children that are not widgets are
    // passed over, except the timer, which must come last because the constructor makes it after
    // setupUi.
    for (QObject *child : form.children())
        if (child->isWidgetType() || child == form.MMTimer1)
            created << child->objectName();
    QCOMPARE(created, QStringList({"LblTest", "LblIntervalLabel", "LblInterval", "Image1",
                                   "PaintBox1", "Label1", "BtnPauseReplay", "BtnClose",
                                   "trbInterval", "BtnDecrease", "BtnIncrease", "MMTimer1"}));

    // The track bar's stored settings.
    QCOMPARE(form.trbInterval->Min(), 1);
    // The ends of the slider are also the limits of the period: trbIntervalChange hands the
    // position to SetInterval as it is, so a minimum of 0 would ask for a period of 0.
    QCOMPARE(form.trbInterval->Max(), 1000);
    QCOMPARE(form.trbInterval->orientation(), Qt::Horizontal);
    QCOMPARE(form.trbInterval->tickPosition(), QSlider::TicksBelow);
    QCOMPARE(form.trbInterval->tickInterval(), 1);
    QCOMPARE(form.trbInterval->singleStep(), 1);
    // sliderKeys depends on this step: Page Up takes 500 to 502.
    QCOMPARE(form.trbInterval->pageStep(), 2);
    QCOMPARE(form.trbInterval->ThumbLength(), 20);
}

void TestUnit1::tabOrder()
{
    Fixture fixture;
    TForm1 form;
    QStringList order;
    QWidget *widget = form.BtnPauseReplay;
    // The focus chain is a ring, so the walk ends when it is back at its start. The test comes
    // after the step, since a condition checked first would be false at once and leave the list
    // empty.
    do {
        // The chain also holds widgets that Tab skips, among them the window itself.
        if (widget->focusPolicy() & Qt::TabFocus)
            order << widget->objectName();
        widget = widget->nextInFocusChain();
    } while (widget != form.BtnPauseReplay);
    QCOMPARE(order, QStringList({"BtnPauseReplay", "BtnClose", "trbInterval", "BtnDecrease",
                                 "BtnIncrease"}));

    // First activation focuses the first control in tab order.
    showAndWait(form);
    // QApplication::focusWidget() is null while no window of the program is active, so being
    // visible is not enough for the check below.
    form.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&form, platform::testing::kWaitMs));
    QCOMPARE(QApplication::focusWidget(), form.BtnPauseReplay);
}

void TestUnit1::carriedPicture()
{
    // Read with Qt's GIF reader and shown by Image1 at natural size from its top-left corner.
    const QImage picture(QStringLiteral(":/Unit1/picture.gif"));
    QCOMPARE(picture.size(), QSize(400, 400));
    QCOMPARE(picture.pixelColor(0, 0), QColor(Qt::white));
    Fixture fixture;
    TForm1 form;
    // Picture() holds all 400 x 400 pixels although the control is smaller; the comparison of held
    // covers the whole picture.
    const QImage held = form.Image1->Picture().toImage();
    QCOMPARE(held.size(), picture.size());
    QCOMPARE(picturePlacedAt(held, picture, 0, 0), QString());
    // What the control paints, 385 x 373: the comparison leaves out the picture's last 15 columns
    // and 27 rows. A picture scaled or centred to fit would differ within the part that is
    // compared.
    const QImage shown = form.Image1->grab().toImage();
    QCOMPARE(shown.size(), QSize(385, 373));
    QCOMPARE(picturePlacedAt(shown, picture, 0, 0), QString());
}

void TestUnit1::carriedIcon()
{
    // The resource name has no extension to tell the format by, so it is given.
    const QImage image(QStringLiteral(":/MAINICON"), "ICO");
    QCOMPARE(image.size(), QSize(32, 32));
    QVERIFY(!QApplication::windowIcon().isNull());
    Fixture fixture;
    TForm1 form;
    // Equal cache keys mean that both are the same icon data, not two icons that look alike.
    QCOMPARE(form.windowIcon().cacheKey(), QApplication::windowIcon().cacheKey());
}

void TestUnit1::applicationTitle_data()
{
    QTest::addColumn<QString>("programFile");
    QTest::addColumn<QString>("title");
    QTest::newRow("this program") << "/usr/local/bin/mmtimer-demo"
                                  << "mmtimer-demo";
    QTest::newRow("extension dropped") << "/opt/Project1.exe"
                                       << "Project1";
    QTest::newRow("lower case after the first") << "MMTimer-Demo"
                                                << "Mmtimer-demo";
    QTest::newRow("from the first full stop") << "/a.b/Demo.v2.bin"
                                              << "Demo";
    QTest::newRow("no name before the dot") << "/home/.hidden"
                                            << "";
}

// The rows fix these steps: drop the directories, cut at the first full stop of the file name,
// keep the first character as it is and put the rest in lower case. The dot in "/a.b/" does not
// count, and ".hidden" leaves nothing.
void TestUnit1::applicationTitle()
{
    QFETCH(QString, programFile);
    QFETCH(QString, title);
    QCOMPARE(platform::ApplicationTitle(programFile), title);
}

void TestUnit1::startUp()
{
    Fixture fixture;
    TForm1 form;
    QCOMPARE(form.trbInterval->Position(), 500);
    QCOMPARE(form.LblInterval->Caption(), QStringLiteral("500"));
    // Still the stored caption: LblTest is first written by a tick, and none has been delivered
    // yet.
    QCOMPARE(form.LblTest->Caption(), QStringLiteral("라벨"));
    QCOMPARE(form.BtnPauseReplay->Caption(), kStop);
    QVERIFY(form.MMTimer1->Enabled());
    QCOMPARE(form.MMTimer1->Interval(), 500u);
    QCOMPARE(form.TickCount(), 0);
    // The timer starts at 1000 ms while loading, FormCreate moves it to 500 ms; loading itself
    // calls no handler, or the period would change more often.
    QCOMPARE(fixture.takeCalls(),
             QStringList({"timeGetDevCaps", "timeBeginPeriod(1000)", "timeSetEvent(1000,1000,1)",
                          "timeKillEvent", "timeEndPeriod(1000)", "timeGetDevCaps",
                          "timeBeginPeriod(500)", "timeSetEvent(500,500,1)"}));
    // Two events were set and the first was killed, so one is left. tick() relies on that.
    QCOMPARE(fixture.service.liveEvents().size(), 1);
    QVERIFY(fixture.watcher.boxes.isEmpty());
}

void TestUnit1::ticksWalkTheDiagonal()
{
    Fixture fixture;
    TForm1 form;
    const QImage picture = form.Image1->Picture().toImage();
    // 41 ticks handle the counts 0 to 40: two full rounds of 20 positions and the first of a
    // third, so the jump back is seen twice.
    for (int n = 1; n <= 41; ++n) {
        fixture.tick();
        QCOMPARE(form.TickCount(), n);
        // The handler shows the count before adding to it: the first tick shows 0 and leaves 1.
        QCOMPARE(form.LblTest->Caption(), QString::number(n - 1));
        // Tick 1 draws at (0, 20), tick 20 at (19, 1), and tick 21 at (0, 20) again.
        const int r = (n - 1) % 20;
        const QString mismatch = picturePlacedAt(form.PaintBox1->Surface(), picture, r, 20 - r);
        QVERIFY2(mismatch.isEmpty(),
                 qPrintable(QStringLiteral("tick %1: %2").arg(n).arg(mismatch)));
    }
}

// Each row starts from a count, lets one tick pass and gives what that tick shows, where it draws
// and the count it leaves. The remainder takes the sign of the count, so negative counts put the
// picture left of the box's edge and more than 20 pixels down.
void TestUnit1::countWraps_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QPoint>("drawnAt");
    QTest::addColumn<int>("next");

    QTest::newRow("below the top") << 2147483646 << "2147483646" << QPoint(6, 14) << 2147483647;
    QTest::newRow("top wraps") << 2147483647 << "2147483647" << QPoint(7, 13) << INT_MIN;
    // The remainder of -2147483648 by 20 is -8, so the drawing goes to (-8, 20 + 8). INT_MIN is
    // used because the number written out would have a wider type than int, which the column does
    // not accept.
    QTest::newRow("most negative") << INT_MIN << "-2147483648" << QPoint(-8, 28) << INT_MIN + 1;
    QTest::newRow("steps right and up")
        << INT_MIN + 1 << "-2147483647" << QPoint(-7, 27) << INT_MIN + 2;
    QTest::newRow("remainder -1") << -2147483641 << "-2147483641" << QPoint(-1, 21) << -2147483640;
    QTest::newRow("remainder 0") << -2147483640 << "-2147483640" << QPoint(0, 20) << -2147483639;
    // One count after remainder 0 the picture jumps from (0, 20) to (-19, 39), from where the next
    // negative round climbs.
    QTest::newRow("remainder -19")
        << -2147483639 << "-2147483639" << QPoint(-19, 39) << -2147483638;
}

void TestUnit1::countWraps()
{
    QFETCH(int, count);
    QFETCH(QString, shown);
    QFETCH(QPoint, drawnAt);
    QFETCH(int, next);

    Fixture fixture;
    TForm1 form;
    TForm1Probe::setTickCount(form, count);
    fixture.tick();
    QCOMPARE(form.LblTest->Caption(), shown);
    // The label must have grown with its text; at its stored width of 24 pixels a count of eleven
    // characters would be cut off.
    QCOMPARE(form.LblTest->width(), QFontMetrics(form.font()).horizontalAdvance(shown));
    QCOMPARE(picturePlacedAt(form.PaintBox1->Surface(), form.Image1->Picture().toImage(),
                             drawnAt.x(), drawnAt.y()),
             QString());
    QCOMPARE(form.TickCount(), next);
}

void TestUnit1::repaintShowsTheLastDrawing()
{
    Fixture fixture;
    TForm1 form;
    showAndWait(form);
    for (int n = 0; n < 3; ++n)
        fixture.tick();
    // A repaint, as after another window passed over the box.
    form.PaintBox1->repaint();
    const QImage shown = form.PaintBox1->grab().toImage();
    // The third tick handles count 2, hence (2, 18). The handler draws on a surface that outlives
    // the paint event, so a repaint has to bring back this drawing and not an empty box.
    QCOMPARE(picturePlacedAt(shown, form.Image1->Picture().toImage(), 2, 18), QString());
}

void TestUnit1::stepButtons_data()
{
    QTest::addColumn<int>("start");
    QTest::addColumn<bool>("increase");
    QTest::addColumn<int>("position");
    // How many OnChange notifications the click may cause. At either end the slider keeps its
    // position, for example 1 - 1 = 0 is held at 1, and a position set to the value it already has
    // notifies nobody.
    QTest::addColumn<int>("changes");

    QTest::newRow("< at 1 does nothing") << 1 << false << 1 << 0;
    QTest::newRow("> at 1000 does nothing") << 1000 << true << 1000 << 0;
    QTest::newRow("< at 500") << 500 << false << 499 << 1;
    QTest::newRow("> at 500") << 500 << true << 501 << 1;
    QTest::newRow("> at 999") << 999 << true << 1000 << 1;
}

void TestUnit1::stepButtons()
{
    QFETCH(int, start);
    QFETCH(bool, increase);
    QFETCH(int, position);
    QFETCH(int, changes);

    Fixture fixture;
    TForm1 form;
    showAndWait(form);
    // Setting the position in code runs trbIntervalChange too, so the timer has the start period
    // before the click.
    form.trbInterval->SetPosition(start);
    QCOMPARE(form.MMTimer1->Interval(), static_cast<Cardinal>(start));
    // Throws away the calls made by start-up and by the line above, so that what is read later
    // belongs to the click. The spy is created after SetPosition for the same reason.
    fixture.takeCalls();
    QSignalSpy change(form.trbInterval, &TTrackBar::OnChange);

    QTest::mouseClick(increase ? form.BtnIncrease : form.BtnDecrease, Qt::LeftButton);

    QCOMPARE(form.trbInterval->Position(), position);
    QCOMPARE(change.size(), changes);
    QCOMPARE(form.LblInterval->Caption(), QString::number(position));
    QCOMPARE(form.MMTimer1->Interval(), static_cast<Cardinal>(position));
    const QStringList calls = fixture.takeCalls();
    // A new period stops the running event before it sets another, so the last call tells the
    // period now in force: for 499 it is "timeSetEvent(499,499,1)", as arg() fills both places
    // marked %1.
    if (changes == 0)
        QCOMPARE(calls, QStringList());
    else
        QCOMPARE(calls.last(), QStringLiteral("timeSetEvent(%1,%1,1)").arg(position));
}

void TestUnit1::pauseRetimeResume()
{
    Fixture fixture;
    TForm1 form;
    showAndWait(form);
    for (int n = 0; n < 3; ++n)
        fixture.tick();

    QTest::mouseClick(form.BtnPauseReplay, Qt::LeftButton);
    QCOMPARE(form.BtnPauseReplay->Caption(), kContinue);
    QVERIFY(!form.MMTimer1->Enabled());
    QVERIFY(fixture.service.liveEvents().isEmpty());
    // Pausing has to give back the raised timer resolution as well as kill the event; startUp's
    // list shows the pair, timeBeginPeriod(1000) and timeEndPeriod(1000).
    QVERIFY(fixture.service.raised().empty());
    fixture.takeCalls();

    // While paused the slider only records the period.
    form.trbInterval->SetPosition(10);
    QCOMPARE(form.LblInterval->Caption(), QStringLiteral("10"));
    QCOMPARE(fixture.takeCalls(), QStringList());

    QTest::mouseClick(form.BtnPauseReplay, Qt::LeftButton);
    QCOMPARE(form.BtnPauseReplay->Caption(), kStop);
    QVERIFY(form.MMTimer1->Enabled());
    QCOMPARE(form.MMTimer1->Interval(), 10u);
    // There is no timeKillEvent or timeEndPeriod here because nothing was running, and the event
    // starts directly with the 10 ms recorded during the pause.
    QCOMPARE(fixture.takeCalls(),
             QStringList({"timeGetDevCaps", "timeBeginPeriod(10)", "timeSetEvent(10,10,1)"}));

    fixture.tick(); // the count goes on where it stopped
    // The three ticks before the pause showed 0, 1 and 2.
    QCOMPARE(form.LblTest->Caption(), QStringLiteral("3"));
    QVERIFY(fixture.watcher.boxes.isEmpty());
}

void TestUnit1::sliderDragWritesEachPosition()
{
    Fixture fixture;
    TForm1 form;
    showAndWait(form);
    TTrackBar *slider = form.trbInterval;
    fixture.takeCalls();

    // Each notification finds the timer already at the slider's position.
    QList<int> notified;
    // Slots run in the order they were connected. The window connected its handler while it was
    // being built, so this one runs second and can expect the timer and the label to be up to
    // date.
    connect(slider, &TTrackBar::OnChange, this, [&] {
        QCOMPARE(form.MMTimer1->Interval(), static_cast<Cardinal>(slider->Position()));
        QCOMPARE(form.LblInterval->Caption(), QString::number(slider->Position()));
        notified << slider->Position();
    });

    // Pressing on the middle of the handle takes hold of it; a press beside it would hit the
    // groove, and the moves would not drag.
    const QPoint grip = handleRect(*slider).center();
    QTest::mousePress(slider, Qt::LeftButton, {}, grip);
    // Twelve moves of 4 pixels to the right. The bar is 321 pixels wide for 999 steps, so each
    // move covers about a dozen positions.
    const int steps = 12;
    for (int step = 1; step <= steps; ++step)
        dragTo(*slider, grip + QPoint(4 * step, 0));
    QTest::mouseRelease(slider, Qt::LeftButton, {}, grip + QPoint(4 * steps, 0));

    // One notification per move, and one for the release that ends the drag.
    QCOMPARE(notified.size(), steps + 1);
    QVERIFY(notified.last() > 500);
    // The release happens where the last move ended, so it repeats that position: at(11) is the
    // twelfth move, last() the release.
    QCOMPARE(notified.last(), notified.at(steps - 1));
    QStringList expected;
    int previous = 500;
    for (int position : std::as_const(notified)) {
        QVERIFY(position >= previous);
        // The same position again, as on the release, must not restart the timer, so no call is
        // expected for it.
        if (position != previous)
            expected << QStringLiteral("timeSetEvent(%1,%1,1)").arg(position);
        previous = position;
    }
    QStringList started = fixture.takeCalls().filter(QStringLiteral("timeSetEvent"));
    QCOMPARE(started, expected);
    // Without this lower bound of 6 the comparison above could pass on two nearly empty lists.
    QVERIFY(started.size() >= steps / 2);
}

// The last two rows press a key at or near an end: 1000 + 1 stays at 1000, and 2 - 2 = 0 is held
// at 1.
void TestUnit1::sliderKeys_data()
{
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("position");

    QTest::newRow("right arrow adds 1") << 500 << int(Qt::Key_Right) << 501;
    QTest::newRow("left arrow takes 1") << 500 << int(Qt::Key_Left) << 499;
    QTest::newRow("page up adds 2") << 500 << int(Qt::Key_PageUp) << 502;
    QTest::newRow("page down takes 2") << 500 << int(Qt::Key_PageDown) << 498;
    QTest::newRow("right arrow at the end") << 1000 << int(Qt::Key_Right) << 1000;
    QTest::newRow("page down near the start") << 2 << int(Qt::Key_PageDown) << 1;
}

void TestUnit1::sliderKeys()
{
    QFETCH(int, start);
    QFETCH(int, key);
    QFETCH(int, position);

    Fixture fixture;
    TForm1 form;
    showAndWait(form);
    form.trbInterval->SetPosition(start);
    fixture.takeCalls();
    QSignalSpy change(form.trbInterval, &TTrackBar::OnChange);

    QTest::keyClick(form.trbInterval, static_cast<Qt::Key>(key));

    // A user's scroll notifies even when the position stays; the same period restarts nothing.
    QCOMPARE(change.size(), 1);
    QCOMPARE(form.trbInterval->Position(), position);
    QCOMPARE(form.MMTimer1->Interval(), static_cast<Cardinal>(position));
    QCOMPARE(form.LblInterval->Caption(), QString::number(position));
    const QStringList calls = fixture.takeCalls();
    if (position == start)
        QCOMPARE(calls, QStringList());
    else
        QCOMPARE(calls.filter(QStringLiteral("timeSetEvent")),
                 QStringList(QStringLiteral("timeSetEvent(%1,%1,1)").arg(position)));
}

// Each row makes one service call of a period change return a failure and names the message the
// user must see. For timeSetEvent 0 is the failure, as it returns an identifier; for the others it
// is a value other than 0. BeginPeriod has two rows because 97 has a message of its own, while 5
// gets the general one.
void TestUnit1::failedPeriodChange_data()
{
    // The enumerator travels as an int, which Qt Test can store without a metatype being declared,
    // and is cast back in the test.
    QTest::addColumn<int>("op");
    QTest::addColumn<uint>("result");
    QTest::addColumn<QString>("message");

    QTest::newRow("capabilities unreadable")
        << int(ScriptedTimerService::GetDevCaps) << 1u << "<timeGetDevCaps> Error !!";
    QTest::newRow("resolution out of range") << int(ScriptedTimerService::BeginPeriod) << 97u
                                             << "Resolution specified in uPeriod is out of range.";
    QTest::newRow("resolution refused")
        << int(ScriptedTimerService::BeginPeriod) << 5u << "<timeBeginPeriod> Error !!";
    QTest::newRow("event not created")
        << int(ScriptedTimerService::SetEvent) << 0u << "<timeSetEvent> Error !!";
    QTest::newRow("event gone") << int(ScriptedTimerService::KillEvent) << 11u
                                << "Specified timer event does not exist.";
}

void TestUnit1::failedPeriodChange()
{
    QFETCH(int, op);
    QFETCH(uint, result);
    QFETCH(QString, message);

    Fixture fixture;
    TForm1 form;
    showAndWait(form);
    // Scripted once the window is up; earlier, a call made during start-up would consume the
    // result.
    fixture.service.script(static_cast<ScriptedTimerService::Op>(op), result);

    QTest::mouseClick(form.BtnIncrease, Qt::LeftButton); // reported, and the program goes on

    // The box opens inside the click, in its own event loop, where the watcher answers it. So
    // mouseClick returns with the report already recorded.
    QCOMPARE(fixture.watcher.boxes.size(), 1);
    const BoxWatcher::Box box = fixture.watcher.boxes.first();
    QCOMPARE(box.caption, m_app.Title());
    QCOMPARE(box.text, message);
    QCOMPARE(box.icon, QMessageBox::Critical);
    QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    // The slider moves first, then SetInterval raises, so trbIntervalChange does not get to the
    // label's caption. After a failure the slider shows 501 and the label 500.
    QCOMPARE(form.LblInterval->Caption(), QStringLiteral("500"));
    QCOMPARE(form.trbInterval->Position(), 501);
    QVERIFY(form.isVisible());
}

void TestUnit1::failedPauseOrResume_data()
{
    QTest::addColumn<bool>("pauseFirst");
    QTest::addColumn<int>("op");
    QTest::addColumn<uint>("result");
    QTest::addColumn<QString>("message");

    // Pausing fails on killing the event, resuming on setting a new one, so the second row has to
    // pause before its failure is scripted.
    QTest::newRow("pause fails") << false << int(ScriptedTimerService::KillEvent) << 11u
                                 << "Specified timer event does not exist.";
    QTest::newRow("resume fails") << true << int(ScriptedTimerService::SetEvent) << 0u
                                  << "<timeSetEvent> Error !!";
}

void TestUnit1::failedPauseOrResume()
{
    QFETCH(bool, pauseFirst);
    QFETCH(int, op);
    QFETCH(uint, result);
    QFETCH(QString, message);

    Fixture fixture;
    TForm1 form;
    showAndWait(form);
    if (pauseFirst)
        QTest::mouseClick(form.BtnPauseReplay, Qt::LeftButton);
    const bool enabled = form.MMTimer1->Enabled();
    const QString caption = form.BtnPauseReplay->Caption();
    fixture.service.script(static_cast<ScriptedTimerService::Op>(op), result);

    QTest::mouseClick(form.BtnPauseReplay, Qt::LeftButton);

    QCOMPARE(fixture.watcher.boxes.size(), 1);
    QCOMPARE(fixture.watcher.boxes.first().text, message);
    // BtnPauseReplayClick changes the caption after SetEnabled, so an exception there leaves both
    // as they were and the button still names the right action.
    QCOMPARE(form.MMTimer1->Enabled(), enabled);
    QCOMPARE(form.BtnPauseReplay->Caption(), caption);
}

void TestUnit1::failingFormCreateStillOpensTheWindow()
{
    Fixture fixture;
    // Results are used up in order. The constructor's start needs an identifier other than 0 to
    // succeed; with just the 0 scripted, the constructor itself would raise, which is the case of
    // the next test.
    fixture.service.script(ScriptedTimerService::SetEvent, 100); // the constructor's start
    fixture.service.script(ScriptedTimerService::SetEvent, 0);   // FormCreate's restart

    TForm1 form;

    QCOMPARE(fixture.watcher.boxes.size(), 1);
    QCOMPARE(fixture.watcher.boxes.first().caption, m_app.Title());
    QCOMPARE(fixture.watcher.boxes.first().text, QStringLiteral("<timeSetEvent> Error !!"));
    QCOMPARE(form.LblInterval->Caption(), QStringLiteral("LblInterval")); // the stored caption
    QCOMPARE(form.TickCount(), 0);
    showAndWait(form);
    QVERIFY(form.isVisible());
}

void TestUnit1::failingConstructorEndsWithStatus1()
{
    Fixture fixture;
    fixture.service.script(ScriptedTimerService::SetEvent, 0);
    // A separate application object, so that its MainForm() and the result of Run() belong to this
    // failure.
    TApplication application;
    application.Initialize();
    TForm1 *created = nullptr;

    // The exception from the timer's constructor stops here: it is reported in a box, and the
    // caller sees a pointer that is still null.
    application.CreateForm(created);

    QCOMPARE(created, nullptr);
    QCOMPARE(application.MainForm(), nullptr);
    QCOMPARE(fixture.watcher.boxes.size(), 1);
    const BoxWatcher::Box box = fixture.watcher.boxes.first();
    QCOMPARE(box.caption, QStringLiteral("Application Error"));
    // The report names the running executable, here the test program, so the expected name is
    // taken from its path and not written out.
    const QString module = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    QCOMPARE(box.text, QStringLiteral("Exception EMMTimerInvalidID in module %1.\n"
                                      "<timeSetEvent> Error !!")
                           .arg(module));
    QCOMPARE(box.icon, QMessageBox::Critical);
    // With no main window Run() returns at once with 1 instead of waiting for a window to be
    // closed.
    QCOMPARE(application.Run(), 1);
    // Nothing of the half-made window is left running.
    QVERIFY(fixture.service.liveEvents().isEmpty());
    QVERIFY(fixture.service.raised().empty());
}

void TestUnit1::closingEndsTheLoopAndStopsTheTimer()
{
    Fixture fixture;
    {
        // The inner block ends the application object before the final checks, which expect that
        // no event runs and no resolution stays raised by then.
        TApplication application;
        application.Initialize();
        TForm1 *created = nullptr;
        application.CreateForm(created);
        QVERIFY(created);
        // Run() does not return until the window closes, so the tick and the click are queued
        // beforehand and happen inside its loop.
        QTimer::singleShot(0, created, [&] {
            fixture.tick();
            QTest::mouseClick(created->BtnClose, Qt::LeftButton);
        });
        QCOMPARE(application.Run(), 0);
        // Closing hides the window but does not delete it, so its count can still be read inside
        // this block.
        QVERIFY(!created->isVisible());
        QCOMPARE(created->TickCount(), 1);
    }
    QVERIFY(fixture.service.liveEvents().isEmpty());
    QVERIFY(fixture.service.raised().empty());
    QVERIFY(fixture.watcher.boxes.isEmpty());
}

QTEST_MAIN(TestUnit1)
#include "tst_unit1.moc"
