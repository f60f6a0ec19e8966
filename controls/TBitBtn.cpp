/*
 * Shows the glyph as the button's icon at the pixmap's own size; a null pixmap removes the icon.
 */
#include "controls/TBitBtn.h"

#include <QIcon>

TBitBtn::TBitBtn(QWidget *AOwner)
    : TButton(AOwner)
{
}

void TBitBtn::SetGlyph(const QPixmap &Value)
{
    m_glyph = Value;
    setIcon(Value.isNull() ? QIcon() : QIcon(Value));
    if (!Value.isNull())
        setIconSize(Value.size());
}
