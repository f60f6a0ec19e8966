// Hidden windows and posted messages: hand a notification from any thread to the event loop of
// the thread that made the window. Internal: the component and the tests use it.
//
// A hidden window is named by an integer handle; handles, not pointers, cross threads, so a
// post that races with the window's destruction is safe. Messages posted to windows of one
// thread are delivered by that thread's Qt event loop, in the order they were posted. A message
// still queued when its window is destroyed is never delivered. Each thread's queue of posted
// messages holds at most kPostedQueueLimit messages; further posts fail until it drains, so a
// window whose thread has finished, or runs no event loop, holds a bounded queue.
//
// A window made for an object follows it to other threads: when the object is moved with
// QObject::moveToThread, the window and the messages queued for it move too, in order, and are
// delivered by the new thread's loop, each once. Messages it took along still count against the
// queue of the thread that queued them.
#pragma once

#include <mmtimer/Types.h>

#include <atomic>
#include <cstdint>
#include <functional>

class QObject;

namespace platform {

using WPARAM = std::uint32_t;
using LPARAM = std::int32_t;
using LRESULT = std::int32_t;

inline constexpr UINT WM_USER = 0x0400;

// What a timer's callback leaves for its window's thread, one record per hidden window, living
// as long as the window: the callback writes it on the service thread, the window's thread
// reads and clears it.
struct TickRecord {
    // A tick has fired since the handler last completed. Set before the tick's message is
    // posted, so the message can never be handled before its own tick has armed it.
    std::atomic<bool> pending{false};
    // Ticks fired and not yet taken by a handler call; counted before the flag is set, so a
    // call that sees the flag sees its tick's count too.
    std::atomic<std::uint32_t> ticks{0};
    // The due time of the latest tick counted (steady_clock nanoseconds; 0 when unknown).
    // Written before the count, so a call that takes a count reads a due time at least as late
    // as that of every tick it took.
    std::atomic<std::int64_t> due{0};
    // How long before that due time the service meant to fire the tick (its lead, ns), written
    // with it.
    std::atomic<std::int64_t> lead{0};
};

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
// the application's exception report. With Follow (an object of the calling thread), the
// window moves whenever Follow moves to another thread; Follow must outlive it. Never returns 0.
HWND AllocateHWnd(TWndMethod Method, QObject *Follow = nullptr);

// Destroys the window; its handle is invalid from then on and its queued messages are
// discarded. Safe from inside the window's own Method. Call it on the window's thread, or on
// any thread once the window's thread has finished; from another thread while the window's
// thread runs, it is reported and the window is destroyed later on its own thread. No delivery
// starts once it has returned; from another thread it does not wait for a delivery already
// under way, which runs to its end (waiting could hang on a Method that runs a modal loop or
// waits for the calling thread).
void DeallocateHWnd(HWND Wnd);

// Any thread. Queues Msg for the window and returns at once; false when the handle is invalid
// or the queue of the window's thread is full. Never waits for the window's thread.
bool PostMessageA(HWND Wnd, UINT Msg, WPARAM WParam, LPARAM LParam);

// Any thread. Records the tick's due time (0 when unknown) and lead, counts one tick in the
// window's tick record and sets its pending flag, then posts Msg with both parameters 0, as one
// step against the window's destruction. For timer callbacks: the flag is set before the message
// can possibly be handled.
bool PostFlaggedMessage(HWND Wnd, UINT Msg, std::int64_t DueNs = 0, std::int64_t LeadNs = 0);

// The window's thread. Takes the ticks counted in the window's record, leaving 0, and the due
// time of the latest of them (and, with LeadNs, its lead), read as one step against the
// callback's record: a tick counted meanwhile is the next take's, with its due time. 0 ticks for
// an invalid handle.
std::uint32_t TakeTicks(HWND Wnd, std::int64_t &DueNs, std::int64_t *LeadNs = nullptr);

// The window's tick record, for its own thread. Valid until DeallocateHWnd; null for an invalid
// handle.
TickRecord *WindowTickRecord(HWND Wnd);

// The answer to any message a window does not handle itself.
LRESULT DefWindowProcA(HWND Wnd, UINT Msg, WPARAM WParam, LPARAM LParam);

// Messages posted to the calling thread's windows and not yet delivered or discarded.
int PostedMessageCount();
// Any thread. The same count for the queue that posts to Wnd go to now (that of its thread);
// -1 for an invalid handle.
int PostedMessageCount(HWND Wnd);

} // namespace platform
