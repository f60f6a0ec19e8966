// A worker thread for tests: a QThread running its event loop, and a way to run code there.
// Internal (test support).
//
// The code travels as a hidden window's posted message, whose hand-off ThreadSanitizer is told
// of, and waits on a std::mutex; Qt's queued calls would hand it over under locks that the tool
// cannot see in a Qt built without it, and read as races.
#pragma once

#include <platform/Messaging_p.h>

#include <QObject>
#include <QThread>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace platform::testing {

class Worker {
public:
    Worker()
        : m_thread(*this)
    {
        m_thread.start();
        std::unique_lock lock(m_mutex);
        m_done.wait(lock, [&] { return m_window != 0; });
    }
    ~Worker() { stop(); }
    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;

    QThread *thread() { return &m_thread; }
    // An object of the worker's thread, for connections whose slots must run there.
    QObject *context()
    {
        std::lock_guard lock(m_mutex);
        return m_context;
    }

    // Runs f on the worker and returns when it has.
    void run(std::function<void()> f)
    {
        std::unique_lock lock(m_mutex);
        const unsigned long long ticket = ++m_posted;
        m_jobs.push_back(std::move(f));
        PostMessageA(m_window, WM_USER, 0, 0);
        m_done.wait(lock, [&] { return m_finished >= ticket; });
    }
    // Queues f on the worker and returns at once.
    void post(std::function<void()> f)
    {
        std::lock_guard lock(m_mutex);
        ++m_posted;
        m_jobs.push_back(std::move(f));
        PostMessageA(m_window, WM_USER, 0, 0);
    }
    // Ends the event loop and joins the thread; what it made stays, in a finished thread.
    void stop()
    {
        if (m_thread.isFinished())
            return;
        run([this] { m_thread.quit(); });
        m_thread.wait();
        // QThread::wait joins under Qt's locks; this wait is one the tool sees.
        std::unique_lock lock(m_mutex);
        m_done.wait(lock, [&] { return m_exited; });
    }

private:
    class Thread final : public QThread {
    public:
        explicit Thread(Worker &worker)
            : m_worker(worker)
        {
        }

    protected:
        void run() override
        {
            QObject context;
            const HWND window = AllocateHWnd([this](TMessage &) { m_worker.runOne(); });
            {
                std::lock_guard lock(m_worker.m_mutex);
                m_worker.m_context = &context;
                m_worker.m_window = window;
                m_worker.m_done.notify_all();
            }
            exec();
            DeallocateHWnd(window);
            std::lock_guard lock(m_worker.m_mutex);
            m_worker.m_context = nullptr;
            m_worker.m_exited = true;
            m_worker.m_done.notify_all();
        }

    private:
        Worker &m_worker;
    };

    void runOne()
    {
        std::function<void()> job;
        {
            std::lock_guard lock(m_mutex);
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        job();
        std::lock_guard lock(m_mutex);
        ++m_finished;
        m_done.notify_all();
    }

    HWND m_window = 0;
    bool m_exited = false;
    QObject *m_context = nullptr;
    std::mutex m_mutex;
    std::condition_variable m_done;
    std::deque<std::function<void()>> m_jobs;
    unsigned long long m_posted = 0;
    unsigned long long m_finished = 0;
    Thread m_thread; // last: its run() uses the members above
};

} // namespace platform::testing
