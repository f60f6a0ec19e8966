// Diagnostics of the real timer service, for tests. Internal.
#pragma once

#include <mmtimer/TimerService.h>

#include <cstdint>

namespace platform {

struct TimerServiceStats {
    int activeEvents = 0;             // periodic events running
    int raisedPeriods = 0;            // timeBeginPeriod calls not yet ended, all values together
    unsigned long currentSlackNs = 0; // the service thread's timer slack, 0 before it started
    std::uint64_t callbacks = 0;      // callbacks made since the service started
    std::int64_t wakeAheadNs = 0;     // the early wake's estimate before its caps; 0 when off
    std::int64_t spunNs = 0;          // time the thread spent in the early wake's spin, in all
    const char *sleepMethod = "";     // how the thread sleeps (os::sleepMethod), fallbacks named
};
TimerServiceStats timerServiceStats();

} // namespace platform
