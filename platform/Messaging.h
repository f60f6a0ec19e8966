// Hidden windows and posted messages: hand a notification from any thread to the event loop of
// the thread that made the window. The messaging layer's interface to the core above it; not
// installed. What only the tests read is in Messaging_p.h.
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
//
// A window may carry a record of its owner's, which a post can write under the window's lock
// (PostMessageWriting): what the poster leaves there and the message that says so are then one
// step against the window's destruction, and the message's delivery sees the write.
#pragma once

#include <mmtimer/Types.h>

#include <cstdint>
#include <functional>

class QObject;

namespace platform {

using WPARAM = std::uint32_t;
using LPARAM = std::int32_t;
using LRESULT = std::int32_t;

inline constexpr UINT WM_USER = 0x0400;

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
// window moves whenever Follow moves to another thread; Follow must outlive it. Record, when
// given, is what PostMessageWriting's writers get; it must stay valid until the window is
// destroyed (DeallocateHWnd has returned, or Follow took the window along). Never returns 0.
HWND AllocateHWnd(TWndMethod Method, QObject *Follow = nullptr, void *Record = nullptr);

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

// What PostMessageWriting runs under the window's lock: Record is the one the window was made
// with (null if none), Data the poster's.
using TRecordWriter = void (*)(void *Record, const void *Data);

// Any thread. Runs Write(Record, Data) under the window's lock, then queues Msg as PostMessageA
// does, as one step against the window's destruction: the write runs only while the window
// lives, never once DeallocateHWnd has returned, and never at the same time as another write to
// that window. The message's delivery sees everything the write did. False, with nothing
// written, for an invalid handle; false, with the write done, when the queue is full (a message
// queued before, or the next one, finds it). Write must be short and call no messaging.
bool PostMessageWriting(HWND Wnd, UINT Msg, WPARAM WParam, LPARAM LParam, TRecordWriter Write,
                        const void *Data);

// The answer to any message a window does not handle itself.
LRESULT DefWindowProcA(HWND Wnd, UINT Msg, WPARAM WParam, LPARAM LParam);

} // namespace platform
