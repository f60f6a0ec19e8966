/// \file
/// The limits every face of the timer shares (TMMTimer, mmtimer::Timer, the MMTimer QML type).
/// Public.
#pragma once

#include <chrono>

namespace mmtimer {

/// The longest lead: a hand-over that takes longer is a stalled thread, not a wake to get
/// ahead of, and a longer lead would only burn more of the timer's thread in the spin. At most
/// half the period is in effect.
inline constexpr std::chrono::microseconds kMaxLead{1000};

/// How deep a handler that runs its own event loop may be entered again by further ticks.
/// Enough for a modal handler to see nested calls; small enough that a dialog opened on every
/// tick at 1 ms costs a bounded stack instead of a level per millisecond until it overflows.
inline constexpr int kMaxNesting = 4;

} // namespace mmtimer
