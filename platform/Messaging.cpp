// Hidden windows as QObjects on their thread; a post is a Qt posted event to that object.
#include <platform/Messaging_p.h>

#include <mmtimer/Application.h>

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QThread>

#include <memory>
#include <mutex>
#include <unordered_map>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define PLATFORM_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#include <sanitizer/tsan_interface.h>
#define PLATFORM_TSAN 1
#endif
#endif

namespace platform {

// Qt hands a posted event to the receiver's thread under its own locks, which ThreadSanitizer
// cannot see in a Qt built without it. These marks tell it about that hand-off, so the event
// written by the posting thread is not taken for a race when the receiver reads or frees it.
// The same holds for a window that moves to another thread with the object it follows.
#ifdef PLATFORM_TSAN
void HandOff(void *what)
{
    __tsan_release(what);
}
void TakeOver(void *what)
{
    __tsan_acquire(what);
}
#else
void HandOff(void *) {}
void TakeOver(void *) {}
#endif

namespace {

using QueueCounter = std::atomic<int>;

// The posted-message count of one thread; shared by its windows and their queued events.
std::shared_ptr<QueueCounter> threadQueue()
{
    thread_local auto counter = std::make_shared<QueueCounter>(0);
    return counter;
}

const QEvent::Type kMessageEvent = static_cast<QEvent::Type>(QEvent::registerEventType());
// Asks a window to destroy itself on its own thread (DeallocateHWnd from another thread).
const QEvent::Type kDestroyEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

class MessageEvent final : public QEvent {
public:
    MessageEvent(UINT msg, WPARAM wParam, LPARAM lParam, std::shared_ptr<QueueCounter> queue)
        : QEvent(kMessageEvent)
        , m_msg(msg)
        , m_wParam(wParam)
        , m_lParam(lParam)
        , m_queue(std::move(queue))
    {
    }
    // Runs after delivery and when Qt discards the event with its window: either way the
    // message has left the queue.
    ~MessageEvent() override
    {
        TakeOver(this);
        m_queue->fetch_sub(1, std::memory_order_relaxed);
    }

    UINT m_msg;
    WPARAM m_wParam;
    LPARAM m_lParam;

private:
    std::shared_ptr<QueueCounter> m_queue;
};

class HiddenWindow;

struct Registry {
    std::mutex mutex;
    std::unordered_map<HWND, HiddenWindow *> windows;
    HWND next = 1;
};

Registry &registry()
{
    static auto *r = new Registry; // leaked: timer threads may post during static destruction
    return *r;
}

// The live window with this handle, or null. Hold the registry's lock while using it: the lock
// is what keeps the window from being destroyed under a post.
HiddenWindow *findLocked(Registry &r, HWND handle)
{
    auto it = r.windows.find(handle);
    return it == r.windows.end() ? nullptr : it->second;
}

class HiddenWindow final : public QObject {
public:
    HiddenWindow(HWND handle, TWndMethod method, QObject *follow, void *record)
        : QObject(follow)
        , m_handle(handle)
        , m_record(record)
        , m_method(std::move(method))
        , m_queue(threadQueue())
    {
    }

    // Also reached when the object it follows is destroyed first: no post may find it then.
    ~HiddenWindow() override
    {
        Registry &r = registry();
        std::lock_guard lock(r.mutex);
        auto it = r.windows.find(m_handle);
        if (it != r.windows.end() && it->second == this)
            r.windows.erase(it);
    }

    // Under the registry's lock.
    bool postLocked(UINT msg, WPARAM wParam, LPARAM lParam)
    {
        // The bound belongs to the window's thread, as every post lands in its queue.
        if (m_queue->fetch_add(1, std::memory_order_relaxed) >= kPostedQueueLimit) {
            m_queue->fetch_sub(1, std::memory_order_relaxed);
            return false;
        }
        auto *event = new MessageEvent(msg, wParam, lParam, m_queue);
        HandOff(event);
        QCoreApplication::postEvent(this, event);
        return true;
    }

    // Out of the registry already, so no post reaches it. Destruction while the window's method
    // runs is deferred until it has returned: event() deletes the window then. From a foreign
    // thread only the window's own thread may delete it (its deliveries end in a delete once
    // the flag is seen), so that thread posts the request and then touches the shared flag
    // alone: the window may be gone the moment the request is queued.
    void destroy()
    {
        // Whatever it followed may be going too, and would take it along at once.
        setParent(nullptr);
        QThread *own = thread();
        if (QThread::currentThread() == own) {
            m_dead->store(true);
            if (m_depth == 0)
                delete this;
        } else if (!own || !own->isRunning()) {
            delete this; // no loop of its own thread can be inside it
        } else {
            qWarning("DeallocateHWnd: window %u destroyed from a foreign thread", m_handle);
            const std::shared_ptr<std::atomic<bool>> dead = m_dead;
            auto *request = new QEvent(kDestroyEvent);
            HandOff(request);
            QCoreApplication::postEvent(this, request);
            dead->store(true); // no delivery starts once DeallocateHWnd has returned
        }
    }

    int queuedLocked() const { return m_queue->load(std::memory_order_relaxed); }

    // An event that came while another thread is inside the window, queued again for later.
    bool requeue(QEvent *e)
    {
        if (e->type() == QEvent::DeferredDelete) {
            deleteLater();
        } else if (e->type() == kMessageEvent) {
            const auto *message = static_cast<const MessageEvent *>(e);
            m_queue->fetch_add(1, std::memory_order_relaxed);
            auto *again = new MessageEvent(message->m_msg, message->m_wParam, message->m_lParam,
                                           m_queue);
            HandOff(again);
            QCoreApplication::postEvent(this, again);
        } else if (e->type() == kDestroyEvent) {
            auto *again = new QEvent(kDestroyEvent);
            HandOff(again);
            QCoreApplication::postEvent(this, again);
        } else {
            return QObject::event(e);
        }
        return true;
    }

    // Under the registry's lock, which is what keeps the record's owner from going under it.
    void *recordLocked() const { return m_record; }

protected:
    bool event(QEvent *e) override
    {
        TakeOver(e); // every event: the type is read before we know the event is ours
        // A method that moved its window to another thread is still returning on this one
        // while the window's queued events reach the other: they wait, queued again, until
        // this thread is out of the window. Shared: the window may go once it is out.
        const std::shared_ptr<std::recursive_mutex> busy = m_busy;
        const std::unique_lock inside(*busy, std::try_to_lock);
        if (!inside.owns_lock())
            return requeue(e);
        // Sent on the old thread before a move; the queue is taken over on the new one.
        if (e->type() == QEvent::ThreadChange) {
            HandOff(this);
            m_moved.store(true, std::memory_order_relaxed);
        }
        // A nested event loop inside the method (a modal dialog) would carry out a deferred
        // delete beneath it; the outermost call deletes the window once it has returned.
        if (e->type() == QEvent::DeferredDelete && m_depth > 0)
            return true;
        if (e->type() == kDestroyEvent) {
            m_dead->store(true);
            if (m_depth == 0)
                deleteLater();
            return true;
        }
        if (e->type() != kMessageEvent)
            return QObject::event(e);
        if (*m_dead)
            return true;
        if (m_moved.exchange(false, std::memory_order_relaxed)) {
            TakeOver(this);
            Registry &r = registry();
            std::lock_guard lock(r.mutex);
            m_queue = threadQueue(); // later posts count against this thread's queue
        }
        auto *message = static_cast<MessageEvent *>(e);
        TMessage m{message->m_msg, message->m_wParam, message->m_lParam, 0};
        ++m_depth;
        CallReporting(nullptr, [&] { m_method(m); });
        if (--m_depth == 0 && *m_dead)
            deleteLater();
        return true;
    }

private:
    const HWND m_handle;
    void *const m_record; // the owner's, for PostMessageWriting
    TWndMethod m_method;
    std::shared_ptr<QueueCounter> m_queue;
    int m_depth = 0;
    // Held by the thread inside event() (again by its nested loops).
    std::shared_ptr<std::recursive_mutex> m_busy = std::make_shared<std::recursive_mutex>();
    // Shared, so that a foreign thread's DeallocateHWnd can set it without touching a window
    // its own thread may be deleting.
    std::shared_ptr<std::atomic<bool>> m_dead = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> m_moved{false};
};

} // namespace

HWND AllocateHWnd(TWndMethod Method, QObject *Follow, void *Record)
{
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    HWND handle = r.next;
    while (handle == 0 || r.windows.count(handle))
        ++handle;
    r.next = handle + 1;
    r.windows.emplace(handle, new HiddenWindow(handle, std::move(Method), Follow, Record));
    return handle;
}

void DeallocateHWnd(HWND Wnd)
{
    Registry &r = registry();
    HiddenWindow *window = nullptr;
    {
        std::lock_guard lock(r.mutex);
        window = findLocked(r, Wnd);
        if (!window)
            return;
        r.windows.erase(Wnd);
    }
    // Once out of the registry no post can reach it; deleting it discards what is queued.
    window->destroy();
}

bool PostMessageA(HWND Wnd, UINT Msg, WPARAM WParam, LPARAM LParam)
{
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    HiddenWindow *window = findLocked(r, Wnd);
    return window && window->postLocked(Msg, WParam, LParam);
}

bool PostMessageWriting(HWND Wnd, UINT Msg, WPARAM WParam, LPARAM LParam, TRecordWriter Write,
                        const void *Data)
{
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    HiddenWindow *window = findLocked(r, Wnd);
    if (!window)
        return false;
    // Before the post, whose hand-off then carries the write to the delivery.
    Write(window->recordLocked(), Data);
    return window->postLocked(Msg, WParam, LParam);
}

LRESULT DefWindowProcA(HWND, UINT, WPARAM, LPARAM)
{
    return 0;
}

int PostedMessageCount()
{
    return threadQueue()->load();
}

int PostedMessageCount(HWND Wnd)
{
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    HiddenWindow *window = findLocked(r, Wnd);
    return window ? window->queuedLocked() : -1;
}

} // namespace platform
