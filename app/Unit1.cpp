#include "Unit1.h"

#include <cstdint>

TForm1 *Form1 = nullptr;

TForm1::TForm1(QWidget *AOwner)
    : TForm(AOwner)
{
    Q_INIT_RESOURCE(Unit1); // the layout's picture lives in this library's resources
    setupUi(this);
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
