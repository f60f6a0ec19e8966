// Figures of one benchmark run and how they are summarised. Internal to mmtimer-bench.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// What one method measured in one run of S seconds.
struct RunResult {
    std::string method;
    std::int64_t periodNs = 0;
    int instances = 1;
    int rep = 0;
    // handler calls (or wake-ups) for ticks due within the run; timer: the ticks its calls
    // stand for (the sum of expirations())
    std::int64_t ticks = 0;
    std::int64_t expected = 0; // ticks due within the run by the elapsed time
    double cpuSeconds = 0;     // process CPU time over the run
    double wallSeconds = 0;    // wall time over which cpuSeconds was taken
    std::vector<double> latencyUs;
    // window only: ticks its handler handled and callbacks the service fired meanwhile.
    std::int64_t handled = -1;
    std::int64_t fired = -1;
    // instances only: the smallest share of its due ticks that any one instance got.
    double minSharePct = -1;
    // lead, timer, qmlmmtimer: for each handler call, how long the GUI thread's event loop was
    // held between taking the tick's event (the message, or the wake's notifier) and the
    // handler's start (the spin, mostly), in us.
    std::vector<double> heldUs;
    // service methods only: the largest distance in ns of a due time the service named from
    // the first one's plus a whole number of periods. Anything but 0 is drift.
    std::int64_t driftNs = -1;
    // The handler calls (or wake-ups) for ticks due within the run, one per tick; equal to
    // ticks but for timer, whose calls stand for one or more (expirations()): ticks - calls
    // were merged.
    std::int64_t calls = 0;
    // limit only: wakes a period or more late, the ticks the machine itself took from a thread.
    std::int64_t lost = -1;
    // timer and nostats only (else -1): the timer's own statistics() over the run, beside the
    // figures above, and (nostats) what recording one call costs, in ns.
    std::int64_t apiCalls = -1;
    double apiP50Us = -1, apiP99Us = -1, apiMaxUs = -1;
    double statsCostNs = -1;
    std::vector<double> ownLatenessUs; // timer: every call's lateness(), in us
    // Time spent spinning to a due time over the run, by whichever thread spins for the method
    // (the service thread's early wake, a timer's own thread, floor's sleeping thread), in ns;
    // 0 for a method that does not spin.
    std::int64_t spunNs = 0;
    // coarse and qtcoarse only (else -1): the GUI thread's wakes over the run (its voluntary
    // context switches: each a sleep it woke from), and for coarse the worst call's lateness
    // as a share of its interval, in %.
    std::int64_t wakes = -1;
    double worstSharePct = -1;

    std::int64_t missed() const { return expected > ticks ? expected - ticks : 0; }
    double cpuMsPerS() const { return wallSeconds > 0 ? cpuSeconds * 1000 / wallSeconds : 0; }
    double spunMsPerS() const
    {
        return wallSeconds > 0 ? static_cast<double>(spunNs) / 1e6 / wallSeconds : 0;
    }
    double spunUsPerCall() const
    {
        return calls > 0 ? static_cast<double>(spunNs) / 1e3 / static_cast<double>(calls) : 0;
    }
    // CPU per delivered call: every method pays for the calls it makes, merged ticks or not.
    double cpuUsPerCall() const
    {
        return calls > 0 ? cpuSeconds * 1e6 / static_cast<double>(calls) : 0;
    }
};

// Nearest-rank percentile index into n sorted samples: the smallest index whose rank covers
// the fraction q of them.
constexpr std::size_t percentileIndex(std::size_t n, double q)
{
    if (n == 0)
        return 0;
    const double rank = q * static_cast<double>(n);
    auto index = static_cast<std::size_t>(rank);
    if (static_cast<double>(index) < rank)
        ++index; // ceil
    return index == 0 ? 0 : (index > n ? n - 1 : index - 1);
}
static_assert(percentileIndex(1, 0.5) == 0);
static_assert(percentileIndex(10, 0.5) == 4);
static_assert(percentileIndex(10, 0.99) == 9);
static_assert(percentileIndex(1000, 0.999) == 998);
static_assert(percentileIndex(1000, 1.0) == 999);
static_assert(percentileIndex(1000, 0.0) == 0);

struct Percentiles {
    double p50 = 0, p99 = 0, p999 = 0, max = 0, min = 0;
};

// Sorts the samples in place.
Percentiles percentiles(std::vector<double> &samples);

// A figure of one method, period and instance count over the repetitions: its median, the
// worst repetition's and every repetition's in the order they ran.
struct Figure {
    double median = 0;
    double worst = 0; // the largest, or for a figure where less is worse (min), the smallest
    std::vector<double> reps;
};

// The repetitions of one method, period and instance count: every figure is the median of
// that figure over the repetitions, with the worst repetition's and each one's beside it.
struct Summary {
    std::string method;
    std::int64_t periodNs = 0;
    int instances = 1;
    int reps = 0;
    bool stampGrid = false; // lateness on a grid from a stamp before the start: an upper bound
    double ticks = 0, expected = 0;
    Figure missed, p50, p99, cpuUsPerCall;
    // Calls ticks missed or merged: expected - calls, as a timer that merges them gives them no
    // call of its own.
    Figure shortfall;
    Percentiles latency;    // medians; min: the smallest over the repetitions
    double worstUs = 0;     // the largest lateness over all repetitions, not their median
    std::int64_t early = 0; // calls before their due time, over all repetitions
    double cpuMsPerS = 0;
    double handled = -1, fired = -1, minSharePct = -1;
    double calls = 0;
    double lost = -1; // limit only: the median of its wakes a period or more late
    // lead only (else -1): the event loop held per call, p50 and p99 in us, and in all, ms/s.
    double heldP50 = -1, heldP99 = -1, heldMsPerS = -1;
    Figure held; // lead, timer, qmlmmtimer: ms/s, per repetition
    // The spin of whichever thread spins for the method: ms/s and us per call.
    Figure spunMsPerS, spunUsPerCall;
    Figure cpu;                // cpuMsPerS per repetition
    Figure wakesPerS;          // coarse and qtcoarse only: the GUI thread's wakes per second
    double worstSharePct = -1; // coarse only: the worst over the repetitions
    std::int64_t driftNs = -1; // the largest over the repetitions
    int load = 0;              // busy processes that ran beside it (--load)
};

// A period in ms as the options take it: "1", "0.25", "16.666667"; "mixed" for 0, the period of
// a method whose timers run at many.
std::string periodText(std::int64_t periodNs);

Summary summarise(std::vector<RunResult *> reps);

// One line: "RESULT method=... period_ms=... ... cpu_us_per_call=... load=N", then every
// repetition's figures, then the figures only some methods have.
std::string resultLine(const Summary &s);

double median(std::vector<double> values);

} // namespace bench
