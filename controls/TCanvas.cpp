/*
 * Passes each non-null pixmap on to the paint box, which holds the surface.
 */
#include "controls/TCanvas.h"

#include "controls/TPaintBox.h"

void TCanvas::Draw(int X, int Y, const QPixmap &Graphic)
{
    if (Graphic.isNull())
        return;
    m_owner.DrawOnSurface(X, Y, Graphic);
}
