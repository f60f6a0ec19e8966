// Hidden-window messaging's internals: the counts of queued messages that the tests and their
// waits read. Internal; the layer's interface is platform/Messaging.h.
#pragma once

#include <platform/Messaging.h>

namespace platform {

// Messages posted to the calling thread's windows and not yet delivered or discarded.
int PostedMessageCount();
// Any thread. The same count for the queue that posts to Wnd go to now (that of its thread);
// -1 for an invalid handle.
int PostedMessageCount(HWND Wnd);

} // namespace platform
