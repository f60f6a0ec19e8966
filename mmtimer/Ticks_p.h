// The core's own vocabulary of ticks, which every face maps its names onto: what becomes of
// ticks a timer's thread could not take on time, its limits, and the figures of the calls.
// Internal; no face's header comes in here.
#pragma once

#include <chrono>
#include <cstdint>

namespace mmtimer::detail {

// What a timer does with ticks its thread could not take on time.
enum class MissedTicks {
    Merge,    // one call for them all
    Burst,    // a call each, at most a row's limit, the first standing for the rest
    DropLate, // those late beyond a tolerance are counted missed, not called
    Slip,     // one call, as Merge; a late call starts the schedule again after it
};

// Burst's row of calls and DropLate's tolerance, until a face sets them.
inline constexpr int kDefaultBurstLimit = 16;
inline constexpr std::chrono::nanoseconds kDefaultDropTolerance = std::chrono::milliseconds(1);

// The calls since the statistics were last reset.
struct CallStatistics {
    std::uint64_t calls = 0;
    std::uint64_t ticks = 0;  // those the calls stood for
    std::uint64_t missed = 0; // dropped by the policy, or passed over by a stall
    std::chrono::nanoseconds latenessP50{0};
    std::chrono::nanoseconds latenessP99{0};
    std::chrono::nanoseconds latenessMax{0};
};

} // namespace mmtimer::detail
