/*
 * Keeps the picture and draws it at (0, 0); update() queues the repaint after a change.
 */
#include "controls/TImage.h"

#include <QPainter>

TImage::TImage(QWidget *AOwner)
    : QWidget(AOwner)
{
}

void TImage::SetPicture(const QPixmap &Value)
{
    m_picture = Value;
    update();
}

void TImage::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.drawPixmap(0, 0, m_picture);
}
