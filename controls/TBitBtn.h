// TBitBtn: a push button that can show a glyph beside its caption. Controls layer (not installed).
#pragma once

#include "controls/TButton.h"

#include <QPixmap>

// A TButton with an optional glyph; without one it looks and behaves as a TButton.
class TBitBtn : public TButton {
    Q_OBJECT
    Q_PROPERTY(QPixmap Glyph READ Glyph WRITE SetGlyph)

public:
    explicit TBitBtn(QWidget *AOwner = nullptr);

    QPixmap Glyph() const { return m_glyph; }
    void SetGlyph(const QPixmap &Value);

private:
    QPixmap m_glyph;
};
