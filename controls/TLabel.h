// TLabel: a one-line caption that sizes itself to its text. Controls layer (not installed).
#pragma once

#include <QLabel>

// After every change of caption or font the label's width and height become those of the
// caption drawn in its font; its left and top edges stay where they are. It paints its own
// background in the window colour, so a shorter caption leaves nothing of a longer one behind.
// The caption is plain text. GUI thread only.
class TLabel : public QLabel {
    Q_OBJECT
    Q_PROPERTY(QString Caption READ Caption WRITE SetCaption)

public:
    explicit TLabel(QWidget *AOwner = nullptr);

    QString Caption() const { return text(); }
    void SetCaption(const QString &Value);

protected:
    void changeEvent(QEvent *Event) override;

private:
    void AdjustBounds();
};
