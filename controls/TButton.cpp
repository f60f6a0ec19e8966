#include "controls/TButton.h"

#include <mmtimer/Application.h>

TButton::TButton(QWidget *AOwner)
    : QPushButton(AOwner)
{
    setAutoDefault(false);
    connect(this, &QPushButton::clicked, this, [this] {
        try {
            emit OnClick(this);
        } catch (...) {
            // Caught before it can unwind through Qt's button code.
            platform::HandleException(this);
        }
    });
}
