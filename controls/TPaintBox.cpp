/*
 * Drawing goes into m_surface first, and paint events copy the exposed part of that image to the
 * screen. FitSurface keeps the image at the widget's size and runs before each drawing as well as
 * on resize.
 */
#include "controls/TPaintBox.h"

#include <QPaintEvent>
#include <QPainter>

TPaintBox::TPaintBox(QWidget *AOwner)
    : QWidget(AOwner)
{
}

void TPaintBox::DrawOnSurface(int X, int Y, const QPixmap &Graphic)
{
    FitSurface();
    {
        // The inner block ends this painter before repaint() reads the image.
        QPainter painter(&m_surface);
        painter.drawPixmap(X, Y, Graphic);
    }
    const QRect changed = QRect(QPoint(X, Y), Graphic.size()).intersected(rect());
    // At once, as drawing on a window's canvas would: no wait for the next paint cycle.
    if (!changed.isEmpty() && isVisible())
        repaint(changed);
}

void TPaintBox::paintEvent(QPaintEvent *Event)
{
    QPainter painter(this);
    painter.drawImage(Event->rect(), m_surface, Event->rect());
}

void TPaintBox::resizeEvent(QResizeEvent *)
{
    FitSurface();
}

void TPaintBox::FitSurface()
{
    if (m_surface.size() == size())
        return;
    // Old content is copied to the top-left corner; what a smaller size cuts off does not return
    // when the box grows again.
    QImage surface(size(), QImage::Format_ARGB32_Premultiplied);
    surface.fill(Qt::transparent);
    if (!m_surface.isNull()) {
        QPainter painter(&surface);
        painter.drawImage(0, 0, m_surface);
    }
    m_surface = std::move(surface);
}
