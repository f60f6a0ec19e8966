// Hidden windows and posted messages: hand a notification from any thread to the event loop of
// the thread that made the window. Public.
//
// A hidden window is named by an integer handle; handles, not pointers, cross threads, so a
// post that races with the window's destruction is safe. Messages posted to windows of one
// thread are delivered by that thread's Qt event loop, in the order they were posted. A message
// still queued when its window is destroyed is never delivered. Each thread's queue of posted
// messages holds at most kPostedQueueLimit messages; further posts fail until it drains.
#pragma once

#include "platform/Types.h"

#include <atomic>
#include <cstdint>
#include <functional>

namespace platform {

struct TMessage {
    UINT Msg;
    WPARAM WParam;
    LPARAM LParam;
    LRESULT Result;
};

using TWndMethod = std::function<void(TMessage &Message)>;

inline constexpr int kPostedQueueLimit = 10000;

// Makes a hidden window on the calling thread whose messages go to Method. The calling thread
// must run a Qt event loop for messages to arrive. An exception escaping Method is passed to
// the application's exception report. Never returns 0.
HWND AllocateHWnd(TWndMethod Method);

// Destroys the window; its handle is invalid from then on and its queued messages are
// discarded. Safe from inside the window's own Method. Call it on the window's thread; from
// another thread it is reported and the window is destroyed later on its own thread.
void DeallocateHWnd(HWND Wnd);

// Any thread. Queues Msg for the window and returns at once; false when the handle is invalid
// or the queue of the window's thread is full. Never waits for the window's thread.
bool PostMessageA(HWND Wnd, UINT Msg, WPARAM WParam, LPARAM LParam);

// What a timer's ticks leave in its window for the window's thread: written by the posting
// thread under the registry lock, read and reset on the window's thread.
struct TickRecord {
    std::atomic<bool> pending{false};         // a tick fired since the last completed call
    std::atomic<std::uint32_t> ticks{0};      // ticks fired and not yet taken by a call
};

// Any thread. Counts one tick and sets the window's pending flag, then posts Msg with both
// parameters 0, as one step against the window's destruction. For timer callbacks: the flag is
// set before the message can possibly be handled.
bool PostFlaggedMessage(HWND Wnd, UINT Msg);

// The window's tick record, for its own thread. Valid until DeallocateHWnd; null for an invalid
// handle.
TickRecord *WindowTicks(HWND Wnd);

// The answer to any message a window does not handle itself.
LRESULT DefWindowProcA(HWND Wnd, UINT Msg, WPARAM WParam, LPARAM LParam);

// Messages posted to the calling thread's windows and not yet delivered or discarded.
int PostedMessageCount();

} // namespace platform
