// Starting the timer service's thread, written once for every system: the test hook, the
// failure that must not escape, and the name the thread gives itself before its body runs.
// The name itself is the system's (os::nameThisThread). Internal.
#include <platform/os/ServiceThread_p.h>

#include <exception>

namespace platform::os {
namespace {

std::atomic<bool> g_failThreadStarts{false};

} // namespace

std::thread startThread(const char *name, std::function<void()> body)
{
    if (g_failThreadStarts.load())
        return {};
    try {
        return std::thread([name, body = std::move(body)] {
            nameThisThread(name);
            body();
        });
    } catch (const std::exception &) {
        // std::system_error when the system has no thread to give (EAGAIN at a thread limit on
        // Linux), std::bad_alloc for the thread's state.
        return {};
    }
}

void setThreadStartsFailForTest(bool fail)
{
    g_failThreadStarts.store(fail);
}

} // namespace platform::os
