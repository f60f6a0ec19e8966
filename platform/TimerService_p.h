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
};
TimerServiceStats timerServiceStats();

} // namespace platform
