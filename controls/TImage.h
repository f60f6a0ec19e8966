// TImage: shows a picture at its natural size from the control's top-left corner. Controls
// layer (not installed).
#pragma once

#include <QPixmap>
#include <QWidget>

// No stretching, no centring: what does not fit is clipped at the control's right and bottom
// edges. GUI thread only.
class TImage : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QPixmap Picture READ Picture WRITE SetPicture)

public:
    explicit TImage(QWidget *AOwner = nullptr);

    QPixmap Picture() const { return m_picture; }
    void SetPicture(const QPixmap &Value);

protected:
    void paintEvent(QPaintEvent *Event) override;

private:
    QPixmap m_picture;
};
