// How far ahead of a tick's time a sleeping thread wakes, to spin the rest: a quantile of how
// late its own recent wakes came, tracked one step per wake. Plain C++. Internal.
//
// Up when a wake came later than the estimate, down otherwise: the estimate settles where
// up / (up + down) of the wakes come earlier than it. Those spin for the difference; the rest
// are late by what it did not cover. Within a ceiling and a quarter of the period, so that the
// spin stays a small part of the thread's time. One per thread that wakes; not thread-safe.
#pragma once

#include <algorithm>
#include <chrono>

namespace platform {

class WakeAhead {
public:
    using Duration = std::chrono::nanoseconds;

    constexpr WakeAhead(Duration ceiling, Duration up, Duration down)
        : m_ceiling(ceiling)
        , m_up(up)
        , m_down(down)
    {
    }

    // How far ahead to wake for a tick of period.
    constexpr Duration ahead(Duration period) const
    {
        return std::min({m_estimate, m_ceiling, period / 4});
    }
    // A timed wake came late after the instant it was asked for (negative: early).
    constexpr void note(Duration late)
    {
        m_estimate = late > m_estimate ? std::min(m_estimate + m_up, m_ceiling)
                                       : std::max(m_estimate - m_down, Duration::zero());
    }
    constexpr Duration estimate() const { return m_estimate; }

private:
    Duration m_ceiling;
    Duration m_up;
    Duration m_down;
    Duration m_estimate{0};
};

// Settles above 60 % of the wakes; held to its ceiling; never below zero.
static_assert([] {
    WakeAhead w(std::chrono::microseconds(200), std::chrono::nanoseconds(1500),
                std::chrono::nanoseconds(1000));
    for (int i = 0; i < 10'000; ++i)
        w.note(std::chrono::microseconds(i % 10 < 6 ? 10 : 30));
    return w.estimate() >= std::chrono::microseconds(10) &&
           w.estimate() <= std::chrono::microseconds(30);
}());
static_assert([] {
    WakeAhead w(std::chrono::microseconds(5), std::chrono::nanoseconds(1500),
                std::chrono::nanoseconds(1000));
    for (int i = 0; i < 100; ++i)
        w.note(std::chrono::milliseconds(1));
    const bool capped = w.estimate() == std::chrono::microseconds(5);
    for (int i = 0; i < 100; ++i)
        w.note(std::chrono::microseconds(-1));
    return capped && w.estimate() == std::chrono::nanoseconds(0) &&
           w.ahead(std::chrono::microseconds(8)) == std::chrono::nanoseconds(0);
}());

} // namespace platform
