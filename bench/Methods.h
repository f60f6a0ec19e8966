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

// Faults that the hidden option --plant puts into the measurement of this project's methods, each
// to show that the goals guarding against it fail on it, whatever the machine's load.
enum class Plant {
    None,
    Early,  // every call's due time read one period later: each call looks a period early
    Late,   // each handler spins half a period of CPU before it takes its start
    Qml,    // the same for the QML type only, so that it falls behind the class it stands on
    Merge,  // every tenth call is dropped, as if its tick were merged into the next
    Crowd,  // each tick costs the service thread 4 us of CPU for every timer running
    Coarse, // each call of the coarse method sleeps twice and spins 200 us of CPU
};

struct RunPlan {
    std::int64_t periodNs = 1'000'000;
    double seconds = 10;
    int instances = 1;
    int rep = 0;
    int leadUs = 0; // the lead method's TMMTimer::Lead
    Plant plant = Plant::None;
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
    // Lateness is taken from a grid that starts at a stamp before the start call, as the method
    // says no due time: an upper bound of it, the call folded onto the latest tick of the grid.
    bool stampGrid = false;
    // Its timers run at many periods of their own: it runs once per repetition, at the first
    // period asked for, and reports the period 0 ("mixed").
    bool mixed = false;
};

// The coarse methods' timers: this many, at periods spread evenly on a log scale from 20 ms to
// 2 s.
inline constexpr int kCoarseTimers = 100;

// A method of this project: its calls must never come early, and faults are planted in it.
bool isOurs(const std::string &method);

// limit, floor, handoff, service, servicepost, mmtimer, servicetimer, timer, nostats, lead, post,
// timerfd, qtimer, qmltimer and qmlmmtimer (when the QML module is built in), window (when the
// window program is), instances, coarse, qtcoarse: the order they run in within each repetition.
const std::vector<Method> &allMethods();

} // namespace bench
