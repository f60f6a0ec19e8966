#include "controls/TTrackBar.h"

#include <mmtimer/Application.h>

#include <QEvent>

#include <utility>

TTrackBar::TTrackBar(QWidget *AOwner)
    : QSlider(Qt::Horizontal, AOwner)
{
    setRange(0, 10);
    setSingleStep(1);
    setPageStep(2);
    setTickInterval(1);
    ApplyTicks();
    // A user's scroll is counted here and reported once the slider has applied it.
    connect(this, &QAbstractSlider::actionTriggered, this, [this] { UserScrolled(); });
    connect(this, &QAbstractSlider::sliderReleased, this, [this] { UserScrolled(); });
}

TTrackBar::TTrackBarOrientation TTrackBar::Orientation() const
{
    return orientation() == Qt::Horizontal ? trHorizontal : trVertical;
}

void TTrackBar::SetOrientation(TTrackBarOrientation Value)
{
    setOrientation(Value == trHorizontal ? Qt::Horizontal : Qt::Vertical);
}

void TTrackBar::SetPosition(int Value)
{
    Value = qBound(minimum(), Value, maximum());
    if (Value == value())
        return;
    setValue(Value);
    emit OnChange(this);
}

void TTrackBar::SetTickMarks(TTickMark Value)
{
    m_tickMarks = Value;
    ApplyTicks();
}

void TTrackBar::SetTickStyle(TTickStyle Value)
{
    m_tickStyle = Value;
    ApplyTicks();
}

void TTrackBar::ApplyTicks()
{
    if (m_tickStyle == tsNone) {
        setTickPosition(NoTicks);
        return;
    }
    switch (m_tickMarks) {
    case tmBottomRight:
        setTickPosition(TicksBelow);
        break;
    case tmTopLeft:
        setTickPosition(TicksAbove);
        break;
    case tmBoth:
        setTickPosition(TicksBothSides);
        break;
    }
}

void TTrackBar::UserScrolled()
{
    if (m_eventDepth > 0) {
        ++m_userScrolls;
        return;
    }
    // An action triggered outside an event (by code): the slider applies it after this
    // signal returns, so report it once the event loop is back.
    QMetaObject::invokeMethod(
        this,
        [this] {
            ++m_userScrolls;
            ReportScrolls();
        },
        Qt::QueuedConnection);
}

bool TTrackBar::event(QEvent *Event)
{
    ++m_eventDepth;
    const bool handled = QSlider::event(Event);
    --m_eventDepth;
    // Reported after the slider has handled the event, so handlers read the new position.
    if (m_eventDepth == 0)
        ReportScrolls();
    return handled;
}

void TTrackBar::ReportScrolls()
{
    for (int pending = std::exchange(m_userScrolls, 0); pending > 0; --pending)
        platform::CallReporting(this, [this] { emit OnChange(this); });
}
