// Hidden-window messaging's internals: the counts of queued messages that the tests and their
// waits read, and the marks of a hand-off between threads. Internal; the layer's interface is platform/Messaging.h.
#pragma once

#include <platform/Messaging.h>

namespace platform {

// Messages posted to the calling thread's windows and not yet delivered or discarded.
int PostedMessageCount();
// Any thread. The same count for the queue that posts to Wnd go to now (that of its thread);
// -1 for an invalid handle.
int PostedMessageCount(HWND Wnd);

// What the calling thread wrote before HandOff(what) is seen by a thread after its
// TakeOver(what): marks for ThreadSanitizer of a hand-off that Qt makes under locks it cannot see
// (a posted event, a moved object), for code that hands data over that way. Nothing otherwise.
void HandOff(void *what);
void TakeOver(void *what);

} // namespace platform
