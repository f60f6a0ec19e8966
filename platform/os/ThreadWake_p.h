// What a thread's own wake needs of the operating system: one timer that the thread's event
// loop can watch, armed for an absolute instant. Internal.
//
// Each system has one file beside this header that defines WakeTimer (ThreadWakeLinux.cpp,
// ThreadWakeWindows.cpp), picked by platform/CMakeLists.txt with the service's own file. The Qt
// side (platform/ThreadWake.cpp) watches handle() with the notifier the system's handles take:
// a QSocketNotifier for a file descriptor, a QWinEventNotifier for a waitable object.
//
// Where countsSuspend() says so (Linux), the timer counts a suspend of the machine: an instant
// armed before a suspend that passed during it signals at the resume, so a thread that waits on
// it hears of every resume as soon as it happens, whatever clock its schedules are on. Instants
// are given on steady_clock, which does not count a suspend; a signal can therefore come before
// the instant in steady terms after a resume, and the caller looks at its schedule again on
// every signal. Where it does not, the caller must look at least every so often to notice one.
#pragma once

#include <chrono>
#include <cstdint>

namespace platform::os {

class WakeTimer {
public:
    using Clock = std::chrono::steady_clock;

    // Made on the thread that watches it. valid() is false when the system gave no timer.
    WakeTimer();
    ~WakeTimer();
    WakeTimer(const WakeTimer &) = delete;
    WakeTimer &operator=(const WakeTimer &) = delete;

    bool valid() const;
    // What the event loop watches: a file descriptor readable when the timer expired (Linux),
    // or a waitable timer's HANDLE signalled then (Windows).
    std::intptr_t handle() const { return m_handle; }

    // Signals once at instant at (now or earlier: at once), never before it on the clock that
    // counts a suspend; replaces any instant armed before. False when the system refused.
    bool arm(Clock::time_point at);
    // No signal until armed again; one already given may still be seen.
    void disarm();
    // After a signal, before the next wait: takes it, so the handle is quiet until the timer
    // expires again. True when the timer had expired, false for a spurious signal.
    bool clear();

    // Whether an instant that passed during a suspend signals at the resume (above).
    bool countsSuspend() const;
    // How the timer waits, for diagnostics: a constant text that names a fallback in use.
    const char *method() const;

private:
    std::intptr_t m_handle = -1;
    [[maybe_unused]] bool m_fallback = false; // read by the Windows file only
};

} // namespace platform::os
