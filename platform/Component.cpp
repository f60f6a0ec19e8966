/*
 * Constructs a component that copies the designing state of a TComponent owner.
 */
#include <mmtimer/Component.h>

namespace platform {

TComponent::TComponent(QObject *AOwner)
    : QObject(AOwner)
{
    if (auto *owner = dynamic_cast<TComponent *>(AOwner))
        m_designing = owner->IsDesigning();
}

} // namespace platform
