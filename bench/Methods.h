// The timing methods that mmtimer-bench compares. Internal to mmtimer-bench.
//
// Every method runs for a fixed span on the calling thread, which must be the GUI thread with
// a QApplication; methods that tick on the GUI thread run its event loop for the span. Ticks
// are counted only when due within the span; a short grace after it lets late ones arrive.
#pragma once

#include "Stats.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bench {

// Handler calls after the span, for ticks due within it, still count when they start within
// this grace: the last tick of a run is otherwise lost to the cut.
inline constexpr std::chrono::milliseconds kGrace{50};

struct RunPlan {
    std::int64_t periodNs = 1'000'000;
    double seconds = 10;
    int instances = 1;
    int rep = 0;
    int leadUs = 0; // the lead method's TMMTimer::Lead
};

struct Method {
    std::string name;
    std::function<RunResult(const RunPlan &)> run;
    const char *about = "";        // one line for --help
    bool perInstanceCount = false; // runs once for each instance count asked
    // Built on a whole-millisecond interval (TMMTimer's, QTimer's): skipped at other periods.
    bool wholeMs = false;
    // Runs periods of no whole ms through timeSetEventNs: skipped under its floor.
    bool nsService = false;
};

// limit, handoff, service, servicepost, mmtimer, timer, nostats, lead, post, timerfd, qtimer,
// qmltimer and
// qmlmmtimer (when the QML module is built in), window (when the window program is), instances: the
// order they run in within each repetition.
const std::vector<Method> &allMethods();

} // namespace bench
