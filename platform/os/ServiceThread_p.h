// What the timer service needs of the operating system: its thread's name, sleeping and waking,
// the spin's pause, timer slack and real-time priority. Internal.
//
// The scheduler (platform/Scheduler.cpp) is plain standard C++ and reaches the system through
// these functions alone. Each system has one file beside this header that defines those of the
// first part below with the guarantees stated there (ServiceThreadLinux.cpp,
// ServiceThreadWindows.cpp; docs/porting.md maps them for a further system);
// platform/CMakeLists.txt picks the file by CMAKE_SYSTEM_NAME. A port is that one file and one
// line there. The second part, starting the thread and its test hook, is portable and written
// once, in platform/ServiceThread.cpp. "The service thread" is the thread that startThread
// started; "any thread" includes it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>

namespace platform::os {

// Each system's file defines these.

// The calling thread, before anything else runs on it. Gives it name (at most 15 characters)
// as ps, top and debuggers show it; nothing where the system has no such name.
void nameThisThread(const char *name);

// The service thread. Blocks until word no longer holds seen, wake(word) is called, or
// steady_clock reaches until (none: no deadline). A wake that came after the caller read seen
// is not lost: the word has changed, so the call returns at once. True when it returned
// because until passed; false when woken, when the word had already changed, or for any other
// reason: the caller looks at its state again either way. The deadline is absolute, so a late
// wake never stretches the next one.
bool sleepUntil(std::atomic<std::uint32_t> &word, std::uint32_t seen,
                std::optional<std::chrono::steady_clock::time_point> until);

// Any thread, after it has changed word. Wakes the thread blocked in sleepUntil on word, if
// one is.
void wake(std::atomic<std::uint32_t> &word);

// The service thread, in each pass of its spin: tells the processor that the thread is
// busy-waiting, so a sibling hardware thread gets the core meanwhile. Nothing where the
// processor has no such hint.
void spinPause();

// The service thread. Gives the calling thread the finest timer slack the system allows (fine)
// or the system's default, and returns the slack then in effect, in ns (0 where the system has
// no such setting). Where sleeps are as fine as a system-wide timer resolution, that resolution
// stands for the slack: raised while fine, released otherwise.
unsigned long applyTimerSlack(bool fine);

// Any thread. How sleepUntil waits here, chosen once per process, for the service's
// diagnostics: a constant text that names the fallback when one is in use.
const char *sleepMethod();

// Any thread. The highest priority applyPriority accepts.
int maxPriority();

// The service thread. Runs the calling thread under the system's first-in first-out real-time
// policy at priority (1 to maxPriority()), or under the ordinary policy for 0. False, with
// nothing changed, when the system refuses.
bool applyPriority(int priority);

// Any thread. How far the system's clock that counts a suspend (CLOCK_BOOTTIME on Linux) is
// ahead of steady_clock: how long the machine has slept since it booted. It moves only across
// a suspend; 0 where the system does not say.
std::chrono::nanoseconds timeAsleep();

// Portable, in platform/ServiceThread.cpp.

// Any thread. Starts a thread that names itself name (at most 15 characters, as ps and
// debuggers show it) and then runs body. Returns that thread, or one that is not joinable when
// the system cannot start a thread or the test hook below is on: it never throws, and body
// does not run then.
std::thread startThread(const char *name, std::function<void()> body);

// Test hook, any thread: while on, every startThread fails as when the system has no thread to
// give. Off unless a test turns it on.
void setThreadStartsFailForTest(bool fail);

// Test hook: turns it on for the object's lifetime.
class ScopedThreadStartFailure {
public:
    ScopedThreadStartFailure() { setThreadStartsFailForTest(true); }
    ~ScopedThreadStartFailure() { setThreadStartsFailForTest(false); }
    ScopedThreadStartFailure(const ScopedThreadStartFailure &) = delete;
    ScopedThreadStartFailure &operator=(const ScopedThreadStartFailure &) = delete;
};

} // namespace platform::os
