// The timer service's operating-system calls on Linux: futex sleeps to absolute deadlines,
// prctl's timer slack, SCHED_FIFO, the thread's name and CLOCK_BOOTTIME's lead on
// CLOCK_MONOTONIC. Internal.
#include <platform/os/ServiceThread_p.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform::os {
namespace {

// steady_clock is CLOCK_MONOTONIC on Linux, the clock a futex wait's absolute deadline is on,
// so sleeps are not stretched by conversions.
using Clock = std::chrono::steady_clock;
// The kernel waits on the atomic's own 32-bit word.
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

std::uint32_t *futexWord(std::atomic<std::uint32_t> &word)
{
    return reinterpret_cast<std::uint32_t *>(&word);
}

timespec timespecOf(Clock::time_point t)
{
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
    return {static_cast<time_t>(ns.count() / 1'000'000'000),
            static_cast<long>(ns.count() % 1'000'000'000)};
}

} // namespace

// The kernel refuses a name of more than 15 characters; the contract keeps within them.
void nameThisThread(const char *name)
{
    pthread_setname_np(pthread_self(), name);
}

bool sleepUntil(std::atomic<std::uint32_t> &word, std::uint32_t seen,
                std::optional<Clock::time_point> until)
{
    // FUTEX_WAIT_BITSET takes an absolute CLOCK_MONOTONIC deadline; plain FUTEX_WAIT a relative
    // one, which a late start of the call would stretch.
    timespec deadline{};
    if (until)
        deadline = timespecOf(*until);
    const long rc = syscall(SYS_futex, futexWord(word), FUTEX_WAIT_BITSET_PRIVATE, seen,
                            until ? &deadline : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
    return rc != 0 && errno == ETIMEDOUT;
}

void wake(std::atomic<std::uint32_t> &word)
{
    syscall(SYS_futex, futexWord(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void spinPause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Only the thread itself can change its slack.
unsigned long applyTimerSlack(bool fine)
{
    prctl(PR_SET_TIMERSLACK, fine ? 1UL : 0UL, 0, 0, 0); // 0 restores the default
    return static_cast<unsigned long>(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0));
}

// Between two readings of CLOCK_MONOTONIC, so the difference holds to the time one reading
// takes; a machine that never slept reads about 0 either side, which is 0.
std::chrono::nanoseconds timeAsleep()
{
    const auto read = [](clockid_t clock) {
        timespec t{};
        clock_gettime(clock, &t);
        return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    };
    const auto before = read(CLOCK_MONOTONIC);
    const auto boot = read(CLOCK_BOOTTIME);
    const auto after = read(CLOCK_MONOTONIC);
    return std::max(boot - (before + (after - before) / 2), std::chrono::nanoseconds::zero());
}

const char *sleepMethod()
{
    return "futex to CLOCK_MONOTONIC deadlines";
}

int maxPriority()
{
    return sched_get_priority_max(SCHED_FIFO);
}

bool applyPriority(int priority)
{
    sched_param param{};
    param.sched_priority = priority;
    return pthread_setschedparam(pthread_self(), priority > 0 ? SCHED_FIFO : SCHED_OTHER, &param) ==
           0;
}

} // namespace platform::os
