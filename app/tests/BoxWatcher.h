// Test support: answers every message box that opens while it lives and records what it
// showed. Internal (tests).
#pragma once

#include <QApplication>
#include <QList>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

class BoxWatcher : public QObject {
public:
    struct Box {
        QString caption;
        QString text;
        QMessageBox::Icon icon;
        QMessageBox::StandardButtons buttons;
    };

    // Looks for boxes from inside their own event loops, so nothing blocks.
    BoxWatcher()
    {
        m_timer.setInterval(1);
        connect(&m_timer, &QTimer::timeout, this, &BoxWatcher::answer);
        m_timer.start();
    }

    QList<Box> boxes;

private:
    void answer()
    {
        const auto widgets = QApplication::topLevelWidgets();
        for (QWidget *widget : widgets) {
            auto *box = qobject_cast<QMessageBox *>(widget);
            if (!box || !box->isVisible())
                continue;
            boxes.append({box->windowTitle(), box->text(), box->icon(), box->standardButtons()});
            if (QAbstractButton *ok = box->button(QMessageBox::Ok))
                ok->click();
            else
                box->reject();
        }
    }

    QTimer m_timer;
};
