// TCanvas: the drawing surface of a TPaintBox. Controls layer (not installed).
#pragma once

#include <QPixmap>

class TPaintBox;

// Drawing paints at once, on the calling thread, with the origin at the paint box's top-left
// corner and clipped to the box. What is drawn is kept by the box until drawn over. Owned by
// its paint box. GUI thread only.
class TCanvas {
public:
    explicit TCanvas(TPaintBox &Owner)
        : m_owner(Owner)
    {
    }
    TCanvas(const TCanvas &) = delete;
    TCanvas &operator=(const TCanvas &) = delete;

    // Paints Graphic at its natural size with its top-left corner at (X, Y); does nothing for
    // a null or empty graphic.
    void Draw(int X, int Y, const QPixmap &Graphic);

private:
    TPaintBox &m_owner;
};
