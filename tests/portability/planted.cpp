// What the portability check must find (the lines marked planted) and what it must let pass:
// read by check_portability.py --expect, never compiled. Internal (test).
#include <QThread>
#include <chrono>
#include <ctime>
#include <unistd.h> // planted
#include <sys/prctl.h> // planted
#include  <linux/futex.h> // planted

struct Own {
    int kill(int signal);                         // a member of ours of that name
    void sleep(std::chrono::milliseconds period); // and another
};

int Own::kill(int signal)
{
    return signal;
}

void planted(Own &own, Own *other)
{
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0); // planted
    const long page = sysconf(_SC_PAGESIZE); // planted
    if (::usleep(10) == 0) // planted
        return;
    own.kill(page > 0 ? 1 : 0, clock_gettime(CLOCK_MONOTONIC, nullptr)); // planted
    other->kill(1);
    QThread::usleep(10);
    // A comment may name syscall(SYS_futex, ...) and pthread_self().
    const char *text = "kill(pid, SIGKILL) in a string";
    (void)text;
    std::clock();
}

int more()
{
    return getpid(); // planted
}
