/*
 * Measures the test process and drives timers for the tests. The memory figures are picked at
 * compile time: the platform decides how resident size is read, while a sanitizer build takes the
 * heap figure from its own allocator before the platform is considered. The rest runs an event
 * loop for a set time, fires scripted events from a second thread, and stops or restarts a timer
 * in a chosen way.
 */
#include "TestSupport.h"

#include <QEventLoop>
#include <QTimer>

#include <cstdio>
#include <thread>

#include <malloc.h>
#if defined(_WIN32)
#include <windows.h>

#include <psapi.h>
#else
#include <unistd.h>
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// From the sanitizer runtime's allocator interface; GCC ships no header for it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace mmtimer::testing {

long residentKiB()
{
#if defined(_WIN32)
    PROCESS_MEMORY_COUNTERS counters{};
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters))
        return 0;
    return static_cast<long>(counters.WorkingSetSize / 1024);
#else
    long pages = 0, resident = 0;
    // The second number in statm is the resident page count; an unreadable file gives 0. With
    // 4096-byte pages, 2500 pages make 10000 KiB.
    if (FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
#endif
}

long heapInUseKiB()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return static_cast<long>(__sanitizer_get_current_allocated_bytes() / 1024);
#elif defined(_WIN32)
    // The C runtime's heap has no mallinfo: its blocks in use, walked.
    _HEAPINFO entry{};
    std::size_t used = 0;
    while (_heapwalk(&entry) == _HEAPOK)
        if (entry._useflag == _USEDENTRY)
            used += entry._size;
    return static_cast<long>(used / 1024);
#else
    return static_cast<long>(mallinfo2().uordblks / 1024);
#endif
}

const char *sanitizer()
{
#if defined(__SANITIZE_ADDRESS__)
    return "address";
#elif defined(__SANITIZE_THREAD__)
    return "thread";
#else
    return "";
#endif
}

void spin(std::chrono::milliseconds duration)
{
    QEventLoop loop;
    QTimer::singleShot(duration, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

void fireFromThread(platform::testing::ScriptedTimerService &service, platform::UINT id, int n)
{
    // Joined at once, so all n calls have returned before the caller goes on, and the captured
    // reference stays valid.
    std::thread([&service, id, n] {
        for (int i = 0; i < n; ++i)
            service.fire(id);
    }).join();
}

void stopBy(TMMTimer &timer, StopWriter writer)
{
    switch (writer) {
    case StopWriter::Disable:
        timer.SetEnabled(false);
        break;
    case StopWriter::ZeroInterval:
        timer.SetInterval(0);
        break;
    case StopWriter::Restart:
        // An interval of 10 becomes 11.
        timer.SetInterval(timer.Interval() + 1);
        break;
    }
}

} // namespace mmtimer::testing
