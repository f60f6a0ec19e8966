#include "Load.h"

#include <cerrno>
#include <csignal>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bench {
namespace {

// The child of a process with threads may call only async-signal-safe functions: no Qt, no
// allocation, no return into the benchmark.
[[noreturn]] void spin(pid_t parent)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) // the parent died before the line above could take effect
        _exit(0);
    volatile unsigned long turns = 0; // volatile: a loop without side effects may be dropped
    for (;;)
        turns = turns + 1;
}

} // namespace

BusyLoad::BusyLoad(int processes)
{
    const pid_t self = getpid();
    for (int i = 0; i < processes; ++i) {
        const pid_t pid = fork();
        if (pid == 0)
            spin(self);
        if (pid < 0) {
            m_started = false;
            stop();
            return;
        }
        m_pids.push_back(pid);
    }
}

BusyLoad::~BusyLoad()
{
    stop();
}

void BusyLoad::stop()
{
    for (pid_t pid : m_pids)
        kill(pid, SIGKILL);
    for (pid_t pid : m_pids)
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    m_pids.clear();
}

} // namespace bench
