/// \file
/// TComponent: the base of owned, designable components. Public.
#pragma once

#include <mmtimer/Export.h>

#include <QObject>

namespace platform {

/// A QObject whose owner (its Qt parent) destroys it. A component made with an owner in design
/// state starts in design state too, as a form designer marks everything it holds; tests set
/// the flag the same way. GUI thread only.
///
/// Design state is the state of a component being edited in a form designer: a TMMTimer in it
/// stores its properties and starts nothing, which is also how to make one that does not start
/// at once.
class MMTIMER_PLATFORM_EXPORT TComponent : public QObject {
    Q_OBJECT

public:
    /// A component owned by AOwner (may be null), in design state if AOwner is a component in
    /// design state.
    explicit TComponent(QObject *AOwner);

    /// The owner: the Qt parent, which destroys the component.
    QObject *Owner() const { return parent(); }
    /// True in design state.
    bool IsDesigning() const { return m_designing; }
    /// Enters or leaves design state; it changes nothing else.
    void SetDesigning(bool Value) { m_designing = Value; }

private:
    bool m_designing = false;
};

} // namespace platform
