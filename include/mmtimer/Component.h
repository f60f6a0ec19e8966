// TComponent: the base of owned, designable components. Public.
#pragma once

#include <QObject>

namespace platform {

// A QObject whose owner (its Qt parent) destroys it. A component made with an owner in design
// state starts in design state too, as a form designer marks everything it holds; tests set
// the flag the same way. GUI thread only.
class TComponent : public QObject {
    Q_OBJECT

public:
    explicit TComponent(QObject *AOwner);

    QObject *Owner() const { return parent(); }
    bool IsDesigning() const { return m_designing; }
    void SetDesigning(bool Value) { m_designing = Value; }

private:
    bool m_designing = false;
};

} // namespace platform
