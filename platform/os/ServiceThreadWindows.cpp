// The timer service's operating-system calls on Windows: a high-resolution waitable timer (or an
// ordinary one at a raised system resolution) waited on together with a wake event, the
// multimedia class scheduler or a time-critical thread priority, the thread's name, and the
// sleeps the tick count has counted and the unbiased interrupt time has not. Internal.
//
// Known limit: one thread per process sleeps through these calls, as the service has one thread;
// a wake of a word no thread sleeps on makes the next sleep return at once, which sleepUntil's
// contract allows.
#include <platform/os/ServiceThread_p.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include <windows.h>

#include <avrt.h>
#include <mmsystem.h>

namespace platform::os {
namespace {

using Clock = std::chrono::steady_clock;

// Windows 10 1803 and later wake such a timer's waiter to about 0.5 ms without a raised system
// resolution; older systems refuse the flag. Missing from mingw-w64 10's headers.
constexpr DWORD kHighResolutionTimer = 0x2;
// A waitable timer's due time is in 100 ns units; negative is relative to now.
constexpr std::chrono::nanoseconds kTimerUnit{100};
// The resolution the fallback asks for, and the system's own when nobody raised it (64 Hz).
constexpr unsigned long kRaisedResolutionNs = 1'000'000;
constexpr unsigned long kDefaultResolutionNs = 15'625'000;

// The timer and the event the service thread waits on, made once per process. An absolute due
// time would be on the wall clock, which adjustments move; each wait is set relative from the
// steady clock (QueryPerformanceCounter) instead.
struct Waiter {
    HANDLE timer = nullptr;
    HANDLE wakeEvent = nullptr;
    bool highResolution = false;
    bool resolutionRaised = false; // timeBeginPeriod(1) is in effect for the fallback

    Waiter()
    {
        // MMTIMER_HIGH_RESOLUTION_TIMER=off takes the fallback where the system has the timer,
        // so that the fallback can be run and compared on a current system.
        const char *setting = std::getenv("MMTIMER_HIGH_RESOLUTION_TIMER");
        const bool allowed =
            !setting || (std::string_view(setting) != "off" && std::string_view(setting) != "0");
        if (allowed)
            timer =
                CreateWaitableTimerExW(nullptr, nullptr, kHighResolutionTimer, TIMER_ALL_ACCESS);
        highResolution = timer != nullptr;
        if (!timer)
            timer = CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
        wakeEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr); // auto-reset
    }
    Waiter(const Waiter &) = delete;
    Waiter &operator=(const Waiter &) = delete;
    // Never destroyed (see waiter()): the handles go with the process.
};

// Leaked on purpose: the service thread may still sleep or be woken while static objects are
// destroyed at exit.
Waiter &waiter()
{
    static Waiter *w = new Waiter;
    return *w;
}

// Until is rounded up to whole units, so that the timer never ends a sleep before it.
LARGE_INTEGER relativeDueTime(Clock::duration left)
{
    const auto units = (std::chrono::duration_cast<std::chrono::nanoseconds>(left) + kTimerUnit -
                        std::chrono::nanoseconds(1)) /
                       kTimerUnit;
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>(units);
    return due;
}

// The service thread's registration with the multimedia class scheduler, while it has one.
HANDLE g_mmcssTask = nullptr;

} // namespace

// SetThreadDescription came with Windows 10 1607 and is missing from mingw-w64 10's headers:
// looked up, and skipped where it is absent.
void nameThisThread(const char *name)
{
    using SetDescription = HRESULT(WINAPI *)(HANDLE, PCWSTR);
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    if (!kernel)
        return;
    const auto set = reinterpret_cast<SetDescription>(
        reinterpret_cast<void (*)()>(GetProcAddress(kernel, "SetThreadDescription")));
    if (!set)
        return;
    wchar_t wide[16] = {};
    for (std::size_t i = 0; i + 1 < std::size(wide) && name[i]; ++i)
        wide[i] = static_cast<wchar_t>(static_cast<unsigned char>(name[i]));
    set(GetCurrentThread(), wide);
}

bool sleepUntil(std::atomic<std::uint32_t> &word, std::uint32_t seen,
                std::optional<Clock::time_point> until)
{
    Waiter &w = waiter();
    // A wake after the caller read seen has changed the word and signalled the event: either
    // ends the sleep at once, so none is lost.
    if (word.load(std::memory_order_acquire) != seen)
        return false;
    if (!until) {
        WaitForSingleObject(w.wakeEvent, INFINITE);
        return false;
    }
    const auto left = *until - Clock::now();
    if (left <= Clock::duration::zero())
        return true;
    const LARGE_INTEGER due = relativeDueTime(left);
    if (!w.timer || !SetWaitableTimer(w.timer, &due, 0, nullptr, nullptr, FALSE)) {
        // No timer to be had: the event's own timeout, in whole milliseconds rounded up, rather
        // than a loop that never sleeps.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        return WaitForSingleObject(w.wakeEvent,
                                   static_cast<DWORD>(std::min<long long>(ms, INFINITE - 1))) ==
               WAIT_TIMEOUT;
    }
    // The wake event first: when both are signalled, the wake is taken and the caller looks
    // again; setting the timer again resets it.
    const HANDLE handles[] = {w.wakeEvent, w.timer};
    return WaitForMultipleObjects(2, handles, FALSE, INFINITE) == WAIT_OBJECT_0 + 1;
}

void wake(std::atomic<std::uint32_t> &)
{
    SetEvent(waiter().wakeEvent);
}

void spinPause()
{
    YieldProcessor();
}

// The fallback's waits are as fine as the system's timer resolution, which timeBeginPeriod
// raises for the whole system: raised only while the service's resolution is.
unsigned long applyTimerSlack(bool fine)
{
    Waiter &w = waiter();
    if (w.highResolution)
        return 0;
    if (fine && !w.resolutionRaised)
        w.resolutionRaised = ::timeBeginPeriod(1) == TIMERR_NOERROR;
    else if (!fine && w.resolutionRaised)
        w.resolutionRaised = ::timeEndPeriod(1) != TIMERR_NOERROR;
    return w.resolutionRaised ? kRaisedResolutionNs : kDefaultResolutionNs;
}

// GetTickCount64 counts the sleeps, the unbiased interrupt time does not; both from boot. The
// tick count's 15.6 ms steps are far below kSuspendThreshold.
std::chrono::nanoseconds timeAsleep()
{
    ULONGLONG unbiased = 0; // 100 ns units
    QueryUnbiasedInterruptTime(&unbiased);
    const auto awake = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<ULONGLONG, std::ratio<1, 10'000'000>>(unbiased));
    const auto since = std::chrono::milliseconds(GetTickCount64());
    return std::max(since - awake, std::chrono::nanoseconds::zero());
}

const char *sleepMethod()
{
    return waiter().highResolution ? "high-resolution waitable timer"
                                   : "waitable timer at timeBeginPeriod(1)";
}

// The same range as Linux's, so that a program asks the same on both; every level is the same
// request on Windows.
int maxPriority()
{
    return 99;
}

// The multimedia class scheduler's "Pro Audio" task runs the thread in the real-time range for
// as long as it is registered, as audio programs are; where that service is off or missing,
// the time-critical priority is the highest a thread of an ordinary process can have.
bool applyPriority(int priority)
{
    if (priority <= 0) {
        if (g_mmcssTask) {
            AvRevertMmThreadCharacteristics(g_mmcssTask);
            g_mmcssTask = nullptr;
        }
        return SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL) != 0;
    }
    const bool registered = g_mmcssTask != nullptr;
    if (!registered) {
        DWORD taskIndex = 0;
        g_mmcssTask = AvSetMmThreadCharacteristicsW(L"Pro Audio", &taskIndex);
    }
    if (g_mmcssTask && AvSetMmThreadPriority(g_mmcssTask, AVRT_PRIORITY_CRITICAL))
        return true;
    if (SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL))
        return true;
    // Refused: nothing this call did stays.
    if (!registered && g_mmcssTask) {
        AvRevertMmThreadCharacteristics(g_mmcssTask);
        g_mmcssTask = nullptr;
    }
    return false;
}

} // namespace platform::os
