// TTrackBar: a slider over an integer range that reports every change as OnChange. Controls
// layer (not installed).
#pragma once

#include <QSlider>

// OnChange, with the track bar as sender, is emitted
// - when Position is written and the value, clamped into [Min, Max], differs from the current
//   position: the slider moves first. An exception from the handler reaches the writer;
// - once for each scroll the user makes (a drag step, a click on the groove, a key, the wheel,
//   and the release that ends a drag), after the slider has taken its new position, whether
//   or not the position changed. An exception from the handler is caught here and passed to
//   the application's exception report.
// Writing Min or Max clamps the position without emitting OnChange. The arrow keys move the
// position by 1 and the page keys by 2. GUI thread only.
class TTrackBar : public QSlider {
    Q_OBJECT
    Q_PROPERTY(int Max READ Max WRITE SetMax)
    Q_PROPERTY(int Min READ Min WRITE SetMin)
    Q_PROPERTY(TTrackBarOrientation Orientation READ Orientation WRITE SetOrientation)
    Q_PROPERTY(int Frequency READ Frequency WRITE SetFrequency)
    Q_PROPERTY(int Position READ Position WRITE SetPosition)
    Q_PROPERTY(int SelEnd READ SelEnd WRITE SetSelEnd)
    Q_PROPERTY(int SelStart READ SelStart WRITE SetSelStart)
    Q_PROPERTY(int ThumbLength READ ThumbLength WRITE SetThumbLength)
    Q_PROPERTY(TTickMark TickMarks READ TickMarks WRITE SetTickMarks)
    Q_PROPERTY(TTickStyle TickStyle READ TickStyle WRITE SetTickStyle)

public:
    enum TTrackBarOrientation { trHorizontal, trVertical };
    Q_ENUM(TTrackBarOrientation)
    enum TTickMark { tmBottomRight, tmTopLeft, tmBoth };
    Q_ENUM(TTickMark)
    enum TTickStyle { tsNone, tsAuto, tsManual };
    Q_ENUM(TTickStyle)

    explicit TTrackBar(QWidget *AOwner = nullptr);

    int Max() const { return maximum(); }
    void SetMax(int Value) { setMaximum(Value); }
    int Min() const { return minimum(); }
    void SetMin(int Value) { setMinimum(Value); }
    TTrackBarOrientation Orientation() const;
    void SetOrientation(TTrackBarOrientation Value);
    int Frequency() const { return tickInterval(); }
    void SetFrequency(int Value) { setTickInterval(Value); }
    int Position() const { return value(); }
    void SetPosition(int Value);
    // The selection range is kept for the stored layout; it is not drawn.
    int SelEnd() const { return m_selEnd; }
    void SetSelEnd(int Value) { m_selEnd = Value; }
    int SelStart() const { return m_selStart; }
    void SetSelStart(int Value) { m_selStart = Value; }
    // The thumb's size follows the widget style; the value is kept for the stored layout.
    int ThumbLength() const { return m_thumbLength; }
    void SetThumbLength(int Value) { m_thumbLength = Value; }
    TTickMark TickMarks() const { return m_tickMarks; }
    void SetTickMarks(TTickMark Value);
    TTickStyle TickStyle() const { return m_tickStyle; }
    void SetTickStyle(TTickStyle Value);

Q_SIGNALS:
    void OnChange(QObject *Sender);

protected:
    bool event(QEvent *Event) override;

private:
    void ApplyTicks();
    void UserScrolled();
    void ReportScrolls();

    int m_selEnd = 0;
    int m_selStart = 0;
    int m_thumbLength = 20;
    TTickMark m_tickMarks = tmBottomRight;
    TTickStyle m_tickStyle = tsAuto;
    int m_eventDepth = 0;  // events of this slider being handled, nested
    int m_userScrolls = 0; // scrolls made by those events, not yet reported
};
