/*
 * Turns stored window settings into Qt window flags, size limits, palette and font. The border and
 * size setters all end in ApplySize, which reads m_borderStyle, so they may be called in either
 * order. Each size setter takes the other dimension from the window's current size.
 */
#include "controls/TForm.h"

#include <mmtimer/Application.h>

#include <QFont>
#include <QPalette>

namespace {

// Windows' Korean faces do not exist on Linux; Nanum Gothic is the nearest in look and metrics.
void installFontSubstitutes()
{
    // The initialiser of a local static runs once, so only the first form registers the
    // substitutes.
    static const bool installed = [] {
        const QStringList nanum{QStringLiteral("NanumGothic"), QStringLiteral("NanumBarunGothic")};
        QFont::insertSubstitutions(QStringLiteral("굴림"), nanum);
        QFont::insertSubstitutions(QStringLiteral("Gulim"), nanum);
        QFont::insertSubstitutions(QStringLiteral("굴림체"), nanum);
        return true;
    }();
    Q_UNUSED(installed);
}

} // namespace

TForm::TForm(QWidget *AOwner)
    : QWidget(AOwner, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
                          Qt::WindowCloseButtonHint)
{
    installFontSubstitutes();
    // The member's default alone changes nothing on screen; this puts it into the palette.
    SetColor(m_color);
}

void TForm::SetBorderStyle(TFormBorderStyle Value)
{
    m_borderStyle = Value;
    ApplySize(size());
}

void TForm::SetClientHeight(int Value)
{
    ApplySize(QSize(width(), Value));
}

void TForm::SetClientWidth(int Value)
{
    ApplySize(QSize(Value, height()));
}

void TForm::ApplySize(QSize Client)
{
    if (m_borderStyle == bsSingle) {
        setFixedSize(Client);
    } else {
        // setFixedSize sets both limits to one size, so they are opened first; otherwise resize
        // would be held to the old fixed size.
        setMinimumSize(0, 0);
        setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        resize(Client);
    }
}

void TForm::SetColor(TColor Value)
{
    m_color = Value;
    QPalette colours = palette();
    const QPalette::ColorRole role = Value == clBtnFace ? QPalette::Button : QPalette::Base;
    colours.setColor(QPalette::Window, colours.color(role));
    setPalette(colours);
}

int TForm::FontHeight() const
{
    return -font().pixelSize();
}

void TForm::SetFontHeight(int Value)
{
    QFont f = font();
    // The sign is dropped here and put back by FontHeight: -13 and 13 both set 13 pixels and read
    // back as -13.
    f.setPixelSize(qAbs(Value));
    setFont(f);
}

void TForm::DoCreate()
{
    platform::CallReporting(this, [this] { emit OnCreate(this); });
}
