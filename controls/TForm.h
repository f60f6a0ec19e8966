// TForm: the base of the program's windows, configured by its stored layout. Controls layer
// (not installed).
#pragma once

#include <QWidget>

// A top-level window, also when it has an owner. The properties are the stored window settings:
// Left and Top place the frame's top-left corner on the screen, ClientWidth and ClientHeight
// size the area inside the frame, and with BorderStyle bsSingle that size is fixed (the window
// cannot be dragged to another size). Caption is the title. Color clBtnFace gives the window the
// platform's button face colour. FontHeight, negative, is the character height in pixels of the
// window's font, which every control without a font of its own shows its text in.
//
// The face "굴림" (Gulim) is mapped to the Korean faces that Linux has (Nanum).
//
// A derived window builds its controls and then calls DoCreate, which emits OnCreate; an
// exception escaping that handler is reported and creation goes on. Closing the window from
// its title bar closes it as close() does. GUI thread only.
class TForm : public QWidget {
    Q_OBJECT
    Q_PROPERTY(int Left READ Left WRITE SetLeft)
    Q_PROPERTY(int Top READ Top WRITE SetTop)
    Q_PROPERTY(TFormBorderStyle BorderStyle READ BorderStyle WRITE SetBorderStyle)
    Q_PROPERTY(QString Caption READ Caption WRITE SetCaption)
    Q_PROPERTY(int ClientHeight READ ClientHeight WRITE SetClientHeight)
    Q_PROPERTY(int ClientWidth READ ClientWidth WRITE SetClientWidth)
    Q_PROPERTY(TColor Color READ Color WRITE SetColor)
    Q_PROPERTY(int FontHeight READ FontHeight WRITE SetFontHeight)

public:
    enum TFormBorderStyle { bsSizeable, bsSingle };
    Q_ENUM(TFormBorderStyle)
    enum TColor { clBtnFace, clWindow };
    Q_ENUM(TColor)

    explicit TForm(QWidget *AOwner = nullptr);

    int Left() const { return pos().x(); }
    void SetLeft(int Value) { move(Value, pos().y()); }
    int Top() const { return pos().y(); }
    void SetTop(int Value) { move(pos().x(), Value); }
    TFormBorderStyle BorderStyle() const { return m_borderStyle; }
    void SetBorderStyle(TFormBorderStyle Value);
    QString Caption() const { return windowTitle(); }
    void SetCaption(const QString &Value) { setWindowTitle(Value); }
    int ClientHeight() const { return height(); }
    void SetClientHeight(int Value);
    int ClientWidth() const { return width(); }
    void SetClientWidth(int Value);
    TColor Color() const { return m_color; }
    void SetColor(TColor Value);
    int FontHeight() const;
    void SetFontHeight(int Value);

Q_SIGNALS:
    void OnCreate(QObject *Sender);

protected:
    // Emits OnCreate; an exception from its handler goes to the application's exception report.
    void DoCreate();

private:
    void ApplySize(QSize Client);

    TFormBorderStyle m_borderStyle = bsSizeable;
    TColor m_color = clBtnFace;
};
