// The timing methods that mmtimer-bench compares. Internal to mmtimer-bench.
//
// Every method runs for a fixed span on the calling thread, which must be the GUI thread with
// a QApplication; methods that tick on the GUI thread run its event loop for the span. Ticks
// are counted only when due within the span; a short grace after it lets late ones arrive.
#pragma once

#include "Stats.h"

#include <functional>
#include <string>
#include <vector>

namespace bench {

struct RunPlan {
    int periodMs = 1;
    double seconds = 10;
    int instances = 1;
    int rep = 0;
};

struct Method {
    std::string name;
    std::function<RunResult(const RunPlan &)> run;
    bool perInstanceCount = false; // runs once for each instance count asked
};

// limit, service, mmtimer, qtimer, window (when the window program is built in), instances.
const std::vector<Method> &allMethods();

} // namespace bench
