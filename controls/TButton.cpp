#include "controls/TButton.h"

#include <mmtimer/Application.h>

TButton::TButton(QWidget *AOwner)
    : QPushButton(AOwner)
{
    setAutoDefault(false);
    // Reported before it can unwind through Qt's button code.
    connect(this, &QPushButton::clicked, this,
            [this] { platform::CallReporting(this, [this] { emit OnClick(this); }); });
}
