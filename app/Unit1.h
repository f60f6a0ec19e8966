// Unit1: TForm1, the timer test window. Public: the program, its tests and the benchmark use it.
#pragma once

#include <mmtimer/MMTimer.h>
#include <mmtimer/Types.h>

#include <controls/TBitBtn.h>
#include <controls/TButton.h>
#include <controls/TForm.h>
#include <controls/TImage.h>
#include <controls/TLabel.h>
#include <controls/TPaintBox.h>
#include <controls/TTrackBar.h>

// The window through which a user drives a TMMTimer and watches it tick: the slider and the
// "<" and ">" buttons set the period (1 to 1000 ms), "중지"/"계속" pauses and resumes, "나가기"
// closes. On every handled tick LblTest shows the tick count and PaintBox1 gets the picture of
// Image1 at an offset that walks along a diagonal, 20 positions long.
//
// Every control of the stored layout is a public field, named as in the layout (LblTest,
// trbInterval, PaintBox1, ...), and so is MMTimer1. GUI thread only.
class TForm1 : public TForm {
    Q_OBJECT

public:
    // Builds the window from its stored layout without showing it: the controls with their
    // stored settings, then MMTimer1 (which starts a 1000 ms periodic event at once) with
    // MMTimer1Timer as its OnTimer, then FormCreate, which sets the period to the slider's 500.
    // AOwner may be null; the window stays a top-level window either way. Raises what the
    // timer's constructor raises; an exception from FormCreate is reported and the window is
    // built all the same.
    explicit TForm1(QWidget *AOwner = nullptr);

    // The controls of the stored layout (Unit1.ui), owned by the window.
    TLabel *LblTest = nullptr;
    TLabel *LblIntervalLabel = nullptr;
    TLabel *LblInterval = nullptr;
    TImage *Image1 = nullptr;
    TPaintBox *PaintBox1 = nullptr;
    TLabel *Label1 = nullptr;
    TButton *BtnPauseReplay = nullptr;
    TButton *BtnClose = nullptr;
    TTrackBar *trbInterval = nullptr;
    TBitBtn *BtnDecrease = nullptr;
    TBitBtn *BtnIncrease = nullptr;

    // Owned by the window; stops when the window is destroyed.
    TMMTimer *MMTimer1 = nullptr;

    // Ticks handled since FormCreate; wraps from 2147483647 to -2147483648.
    platform::Integer TickCount() const { return FTickCount; }

public Q_SLOTS:
    void FormCreate(QObject *Sender);
    void MMTimer1Timer(QObject *Sender);
    void trbIntervalChange(QObject *Sender);
    void BtnDecreaseClick(QObject *Sender);
    void BtnIncreaseClick(QObject *Sender);
    void BtnPauseReplayClick(QObject *Sender);
    void BtnCloseClick(QObject *Sender);

private:
    friend struct TForm1Probe; // tests set the count near its wrap

    platform::Integer FTickCount = 0;
};

// The program's main window, made by the application object.
extern TForm1 *Form1;
