// TPaintBox: an area that code draws on through its canvas. Controls layer (not installed).
#pragma once

#include "controls/TCanvas.h"

#include <QImage>
#include <QWidget>

// The box keeps what was drawn on it, so a repaint (another window passing over, minimise and
// restore) shows the last drawing rather than a blank area. Where nothing was drawn, the window
// background shows through. GUI thread only.
class TPaintBox : public QWidget {
    Q_OBJECT

public:
    explicit TPaintBox(QWidget *AOwner = nullptr);

    TCanvas *Canvas() { return &m_canvas; }
    // What the box holds, the size of the box; transparent where nothing was drawn.
    const QImage &Surface()
    {
        FitSurface();
        return m_surface;
    }

protected:
    void paintEvent(QPaintEvent *Event) override;
    void resizeEvent(QResizeEvent *Event) override;

private:
    friend class TCanvas;
    void DrawOnSurface(int X, int Y, const QPixmap &Graphic);
    void FitSurface(); // keeps what was drawn where it still fits

    TCanvas m_canvas{*this};
    QImage m_surface;
};
