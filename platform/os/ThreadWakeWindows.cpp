// A thread's own wake on Windows: a high-resolution waitable timer (Windows 10 1803 and later),
// or an ordinary one where the system refuses the flag, signalled for a QWinEventNotifier.
// Internal.
#include <platform/os/ThreadWake_p.h>

#include <cstdlib>
#include <string_view>

#include <windows.h>

namespace platform::os {
namespace {

// Missing from mingw-w64 10's headers.
constexpr DWORD kHighResolutionTimer = 0x2;
// A waitable timer's due time is in 100 ns units; negative is relative to now.
constexpr std::chrono::nanoseconds kTimerUnit{100};

HANDLE handleOf(std::intptr_t handle)
{
    return reinterpret_cast<HANDLE>(handle);
}

} // namespace

// A synchronization timer (not manual-reset): the wait that sees it signalled resets it, so the
// notifier's own wait is the clear. MMTIMER_HIGH_RESOLUTION_TIMER=off takes the fallback, as
// the service's does, so that it can be run on a current system.
WakeTimer::WakeTimer()
{
    const char *setting = std::getenv("MMTIMER_HIGH_RESOLUTION_TIMER");
    const bool allowed =
        !setting || (std::string_view(setting) != "off" && std::string_view(setting) != "0");
    HANDLE timer =
        allowed ? CreateWaitableTimerExW(nullptr, nullptr, kHighResolutionTimer, TIMER_ALL_ACCESS)
                : nullptr;
    if (!timer) {
        m_fallback = true;
        timer = CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
    }
    m_handle = timer ? reinterpret_cast<std::intptr_t>(timer) : -1;
}

WakeTimer::~WakeTimer()
{
    if (valid())
        CloseHandle(handleOf(m_handle));
}

bool WakeTimer::valid() const
{
    return m_handle != -1;
}

// Relative from the steady clock (QueryPerformanceCounter): an absolute due time would be on
// the wall clock, which adjustments move. Rounded up to whole units, so never before at.
bool WakeTimer::arm(Clock::time_point at)
{
    if (!valid())
        return false;
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(at - Clock::now());
    LARGE_INTEGER due;
    if (left <= std::chrono::nanoseconds::zero()) {
        due.QuadPart = -1; // the shortest relative wait there is: at once
    } else {
        const auto units = (left + kTimerUnit - std::chrono::nanoseconds(1)) / kTimerUnit;
        due.QuadPart = -static_cast<LONGLONG>(units);
    }
    return SetWaitableTimer(handleOf(m_handle), &due, 0, nullptr, nullptr, FALSE) != 0;
}

void WakeTimer::disarm()
{
    if (valid())
        CancelWaitableTimer(handleOf(m_handle));
}

// The notifier's wait already reset the timer; a signal is an expiry.
bool WakeTimer::clear()
{
    return valid();
}

// A relative wait is on the interrupt time, which is not said to count a suspend.
bool WakeTimer::countsSuspend() const
{
    return false;
}

const char *WakeTimer::method() const
{
    if (!valid())
        return "no waitable timer";
    return m_fallback ? "waitable timer" : "high-resolution waitable timer";
}

} // namespace platform::os
