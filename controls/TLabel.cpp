/*
 * Sizes the label from its font's metrics, after each SetCaption and each font change.
 */
#include "controls/TLabel.h"

#include <QEvent>
#include <QFontMetrics>

TLabel::TLabel(QWidget *AOwner)
    : QLabel(AOwner)
{
    // With QLabel's automatic format, a caption such as "<b>x</b>" would be shown as bold text
    // without its tags.
    setTextFormat(Qt::PlainText);
    setAutoFillBackground(true);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
}

void TLabel::SetCaption(const QString &Value)
{
    setText(Value);
    AdjustBounds();
}

void TLabel::changeEvent(QEvent *Event)
{
    QLabel::changeEvent(Event);
    if (Event->type() == QEvent::FontChange)
        AdjustBounds();
}

void TLabel::AdjustBounds()
{
    const QFontMetrics metrics(font());
    resize(metrics.horizontalAdvance(text()), metrics.height());
}
