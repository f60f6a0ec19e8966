// A thread's own wake on Linux: a timerfd on CLOCK_BOOTTIME, armed for absolute instants,
// nonblocking, read to clear. Internal.
#include <platform/os/ThreadWake_p.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include <sys/timerfd.h>
#include <unistd.h>

namespace platform::os {
namespace {

std::chrono::nanoseconds readClock(clockid_t clock)
{
    timespec t{};
    clock_gettime(clock, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

} // namespace

// CLOCK_BOOTTIME rather than CLOCK_MONOTONIC (steady_clock): it runs through a suspend, so an
// instant that passed during one signals at the resume, and one descriptor serves schedules on
// either clock.
WakeTimer::WakeTimer()
    : m_handle(timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC))
{
}

WakeTimer::~WakeTimer()
{
    if (valid())
        close(static_cast<int>(m_handle));
}

bool WakeTimer::valid() const
{
    return m_handle >= 0;
}

bool WakeTimer::arm(Clock::time_point at)
{
    if (!valid())
        return false;
    // The boot-time clock's lead on the monotonic one, from a monotonic reading taken before
    // the boot-time one: at least the true lead, so the instant is never earlier than at.
    const auto before = readClock(CLOCK_MONOTONIC);
    const auto lead = readClock(CLOCK_BOOTTIME) - before;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()) + lead;
    // An instant of 0 would disarm the timer: the earliest one there is stands for any past one.
    if (ns <= std::chrono::nanoseconds::zero())
        ns = std::chrono::nanoseconds(1);
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(ns.count() / 1'000'000'000);
    when.it_value.tv_nsec = static_cast<long>(ns.count() % 1'000'000'000);
    return timerfd_settime(static_cast<int>(m_handle), TFD_TIMER_ABSTIME, &when, nullptr) == 0;
}

void WakeTimer::disarm()
{
    if (!valid())
        return;
    const itimerspec none{};
    timerfd_settime(static_cast<int>(m_handle), 0, &none, nullptr);
}

bool WakeTimer::clear()
{
    if (!valid())
        return false;
    std::uint64_t expirations = 0;
    ssize_t got = 0;
    do
        got = read(static_cast<int>(m_handle), &expirations, sizeof expirations);
    while (got < 0 && errno == EINTR);
    return got == static_cast<ssize_t>(sizeof expirations) && expirations > 0;
}

bool WakeTimer::countsSuspend() const
{
    return true;
}

const char *WakeTimer::method() const
{
    return valid() ? "timerfd on CLOCK_BOOTTIME" : "no timerfd";
}

} // namespace platform::os
