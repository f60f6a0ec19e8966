// Waiting in tests: run the calling thread's event loop until something has happened, bounded
// by a time generous enough for a loaded machine and a sanitizer build, so a wait that ends by
// the bound means the thing never happened. Internal (test support).
#pragma once

#include <platform/Messaging_p.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>

#include <chrono>
#include <thread>

namespace platform::testing {

// The bound of every wait for something that must happen; only a failing test reaches it.
inline constexpr int kWaitMs = 60000;

// Processes the calling thread's events until done() holds; false when the bound passed first.
// Deferred deletions are left to the test, which checks when they happen.
template <typename Predicate>
[[nodiscard]] bool waitFor(Predicate done,
                           std::chrono::milliseconds bound = std::chrono::milliseconds(kWaitMs))
{
    const QDeadlineTimer deadline(bound);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::sendPostedEvents();
        // What is awaited may be on its way from another thread: leave it the processor.
        if (!done())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Waits as waitFor until read() gives expected, and returns the value it read last, so that a
// QCOMPARE of it names both when the bound passed first:
// QCOMPARE(waitForValue([&] { return calls.load(); }, 3), 3).
template <typename Read, typename T>
[[nodiscard]] auto waitForValue(Read read, const T &expected,
                                std::chrono::milliseconds bound = std::chrono::milliseconds(kWaitMs))
{
    auto last = read();
    (void)waitFor(
        [&] {
            last = read();
            return last == expected;
        },
        bound);
    return last;
}

// Delivers every message queued for the calling thread's hidden windows, including those that
// handlers post while they run; false when some are still queued at the bound. A post from
// another thread is counted a moment before it reaches Qt's queue, so the count is waited on
// rather than a number of passes of the event loop. Called from inside a handler, pass the
// messages whose delivery is under way around the call: they stay counted until it returns.
[[nodiscard]] inline bool deliverPosted(int inFlight = 0)
{
    if (waitFor([inFlight] { return PostedMessageCount() <= inFlight; }))
        return true;
    qWarning("%d posted messages still undelivered after %d ms", PostedMessageCount() - inFlight,
             kWaitMs);
    return false;
}

} // namespace platform::testing
