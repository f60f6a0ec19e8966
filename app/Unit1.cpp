// The generated layout first: its setupUi names its parameter after the layout's top widget,
// Form1, which would shadow the global Form1 that Unit1.h declares.
#include "ui_Unit1.h"

#include "Unit1.h"

#include <cstdint>

TForm1 *Form1 = nullptr;

TForm1::TForm1(QWidget *AOwner)
    : TForm(AOwner)
{
    // The generated layout stays in this file; the window keeps its controls as its own fields.
    Ui::TForm1 layout;
    layout.setupUi(this);
    LblTest = layout.LblTest;
    LblIntervalLabel = layout.LblIntervalLabel;
    LblInterval = layout.LblInterval;
    Image1 = layout.Image1;
    PaintBox1 = layout.PaintBox1;
    Label1 = layout.Label1;
    BtnPauseReplay = layout.BtnPauseReplay;
    BtnClose = layout.BtnClose;
    trbInterval = layout.trbInterval;
    BtnDecrease = layout.BtnDecrease;
    BtnIncrease = layout.BtnIncrease;
    MMTimer1 = new TMMTimer(this);
    MMTimer1->setObjectName(QStringLiteral("MMTimer1"));
    MMTimer1->SetOnTimer([this](QObject *Sender) { MMTimer1Timer(Sender); });
    DoCreate();
}

void TForm1::FormCreate(QObject *)
{
    FTickCount = 0;
    trbIntervalChange(trbInterval);
}

void TForm1::MMTimer1Timer(QObject *)
{
    LblTest->SetCaption(QString::number(FTickCount));
    const platform::Integer r = FTickCount % 20; // truncating: negative counts give -19..0
    PaintBox1->Canvas()->Draw(r, 20 - r, Image1->Picture());
    FTickCount = static_cast<platform::Integer>(static_cast<std::uint32_t>(FTickCount) + 1u);
}

void TForm1::trbIntervalChange(QObject *)
{
    MMTimer1->SetInterval(static_cast<platform::Cardinal>(trbInterval->Position()));
    LblInterval->SetCaption(QString::number(MMTimer1->Interval()));
}

void TForm1::BtnDecreaseClick(QObject *)
{
    trbInterval->SetPosition(trbInterval->Position() - 1);
}

void TForm1::BtnIncreaseClick(QObject *)
{
    trbInterval->SetPosition(trbInterval->Position() + 1);
}

void TForm1::BtnPauseReplayClick(QObject *)
{
    MMTimer1->SetEnabled(!MMTimer1->Enabled());
    BtnPauseReplay->SetCaption(MMTimer1->Enabled() ? QStringLiteral("중지")
                                                   : QStringLiteral("계속"));
}

void TForm1::BtnCloseClick(QObject *)
{
    close();
}
