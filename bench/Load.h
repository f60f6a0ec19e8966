// Busy processes that load the machine while mmtimer-bench measures. Internal.
#pragma once

#include <sys/types.h>

#include <vector>

namespace bench {

// N child processes that spin at the benchmark's own nice level until this object dies. They
// also die with the benchmark when it is killed or crashes, so none outlives it. Make it on the
// main thread: a child is told of its parent's death when the thread that forked it ends.
class BusyLoad {
public:
    explicit BusyLoad(int processes);
    ~BusyLoad(); // kills and reaps every child
    BusyLoad(const BusyLoad &) = delete;
    BusyLoad &operator=(const BusyLoad &) = delete;

    bool started() const { return m_started; } // false when a fork failed; none then runs
    const std::vector<pid_t> &pids() const { return m_pids; }

private:
    void stop();

    std::vector<pid_t> m_pids;
    bool m_started = true;
};

} // namespace bench
