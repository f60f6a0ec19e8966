// TButton: a push button that reports clicks as OnClick. Controls layer (not installed).
#pragma once

#include <QPushButton>

// A click by mouse or key emits OnClick with the button as sender. An exception escaping a
// handler of a user's click is caught here, as a window procedure would, and passed to the
// application's exception report; the program goes on. GUI thread only.
class TButton : public QPushButton {
    Q_OBJECT
    Q_PROPERTY(QString Caption READ Caption WRITE SetCaption)

public:
    explicit TButton(QWidget *AOwner = nullptr);

    QString Caption() const { return text(); }
    void SetCaption(const QString &Value) { setText(Value); }

Q_SIGNALS:
    void OnClick(QObject *Sender);
};
