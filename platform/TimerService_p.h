// Diagnostics of the real timer service, for tests, and the catch-up rule it shares with the
// services that stand in for it. Internal.
#pragma once

#include <mmtimer/TimerService.h>

#include <chrono>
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

// Whether request keeps its call's rules (see timeCreateEvent), as the real service checks it;
// for services that stand in for it.
bool acceptableRequest(const EventRequest &request);

// The latest instant first + k * period (k >= 0) not after now, for any first not after now:
// reckoned in unsigned arithmetic, as now - first may exceed the signed range.
constexpr std::chrono::steady_clock::time_point
latestDue(std::chrono::steady_clock::time_point first, std::chrono::nanoseconds period,
          std::chrono::steady_clock::time_point now)
{
    using TimePoint = std::chrono::steady_clock::time_point;
    const auto from = static_cast<std::uint64_t>(first.time_since_epoch().count());
    const auto since = static_cast<std::uint64_t>(now.time_since_epoch().count()) - from;
    const auto step = static_cast<std::uint64_t>(period.count());
    return TimePoint(TimePoint::duration(static_cast<TimePoint::rep>(from + since / step * step)));
}

// What an event's catch-up rule makes of its next tick, due at due and to fire at firesAt (due
// less the lead the tick was scheduled with; a service without leads passes due), when the
// event's clock reads now; every time is on that clock. The one place each rule of CatchUp is
// decided, for the real scheduler and the services that stand in for it alike.
struct CaughtUp {
    bool passedOver; // ticks owed were passed over
    // The due time of the tick that fires next: due, or the one that stands for those passed
    // over, on due's phase.
    std::chrono::steady_clock::time_point due;
};
constexpr CaughtUp catchUp(CatchUp rule, std::chrono::steady_clock::time_point firesAt,
                           std::chrono::steady_clock::time_point due,
                           std::chrono::nanoseconds period,
                           std::chrono::steady_clock::time_point now)
{
    // No default, so that a new rule cannot be left out here.
    switch (rule) {
    case CatchUp::BurstUnlessStalled:
        // Owed ticks fire one per pass, in deadline order, until a stall: then the latest tick
        // owed stands for them all, on the same phase. A tick whose due time has not come (a
        // lead longer than the stall) owes nothing to pass over.
        if (firesAt >= now - kStallBound || due > now)
            return {false, due};
        return {true, latestDue(due, period, now)};
    }
    return {false, due}; // a number cast to CatchUp that names no rule, which no service accepts
}

// The latest instant a tick due at due may fire under accuracy (its window ends there; it
// starts at due): the one place each Accuracy is decided, for whoever drives a schedule.
constexpr std::chrono::steady_clock::time_point
latestFire(Accuracy accuracy, std::chrono::steady_clock::time_point due,
           std::chrono::nanoseconds period)
{
    using TimePoint = std::chrono::steady_clock::time_point;
    switch (accuracy) {
    case Accuracy::Precise:
        return due;
    case Accuracy::Coarse:
        return due + period / 20;
    case Accuracy::VeryCoarse: {
        // Whole seconds of the clock, so that every very coarse tick of a second wakes together.
        constexpr std::int64_t second = 1'000'000'000;
        const std::int64_t ns = std::chrono::nanoseconds(due.time_since_epoch()).count();
        const std::int64_t up = ns % second == 0 ? ns : (ns / second + (ns > 0 ? 1 : 0)) * second;
        return TimePoint(
            std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(up)));
    }
    }
    return due; // a number cast to Accuracy that names none: on time is within every window
}
static_assert(latestFire(Accuracy::Precise,
                         std::chrono::steady_clock::time_point(std::chrono::milliseconds(1500)),
                         std::chrono::milliseconds(100)) ==
              std::chrono::steady_clock::time_point(std::chrono::milliseconds(1500)));
static_assert(latestFire(Accuracy::Coarse,
                         std::chrono::steady_clock::time_point(std::chrono::milliseconds(1500)),
                         std::chrono::milliseconds(100)) ==
              std::chrono::steady_clock::time_point(std::chrono::milliseconds(1505)));
static_assert(latestFire(Accuracy::VeryCoarse,
                         std::chrono::steady_clock::time_point(std::chrono::milliseconds(1500)),
                         std::chrono::milliseconds(100)) ==
              std::chrono::steady_clock::time_point(std::chrono::seconds(2)));
static_assert(latestFire(Accuracy::VeryCoarse,
                         std::chrono::steady_clock::time_point(std::chrono::seconds(3)),
                         std::chrono::milliseconds(100)) ==
              std::chrono::steady_clock::time_point(std::chrono::seconds(3)));

} // namespace platform
