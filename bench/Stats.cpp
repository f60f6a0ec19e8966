/*
 * Turns the raw samples of repeated benchmark runs into one summary and one line of text. The path
 * runs from a list of run results, through percentiles for each run and medians across runs, to a
 * line of key=value fields with the period written as decimal milliseconds. Nothing is kept
 * between calls, but summarising reorders the sample vectors inside the results it is given.
 */
#include "Stats.h"

#include <algorithm>
#include <cstdio>

namespace bench {

// Sorts the caller's vector in place rather than a copy, so the samples lose their arrival order.
// Both the indexed lookups and the use of back and front as maximum and minimum depend on that
// sort.
Percentiles percentiles(std::vector<double> &samples)
{
    if (samples.empty())
        return {};
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double q) {
        return samples[percentileIndex(samples.size(), q)];
    };
    return {at(0.5), at(0.99), at(0.999), samples.back(), samples.front()};
}

// Takes its values by copy, so sorting leaves the caller's order alone. An even count gives the
// mean of the middle pair: 1, 2, 4, 9 yields 3. No values yield 0.
double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The pointers must not be null, and the runs should share one configuration, since method, period
// and instances are read from the first alone. Each median is taken on its own, so the figures of
// one summary can come from different runs. The load field is not set here.
Summary summarise(std::vector<RunResult *> reps)
{
    Summary s;
    if (reps.empty())
        return s;
    s.method = reps.front()->method;
    s.periodNs = reps.front()->periodNs;
    s.instances = reps.front()->instances;
    s.reps = static_cast<int>(reps.size());

    std::vector<double> ticks, expected, missed, p50, p99, p999, max, cpu, cpuPerTick, handled,
        fired, share, calls, heldP50, heldP99, heldMsPerS;
    double minimum = 0, worst = 0;
    for (RunResult *r : reps) {
        const Percentiles p = percentiles(r->latencyUs);
        if (!r->latencyUs.empty()) {
            minimum = r == reps.front() ? p.min : std::min(minimum, p.min);
            worst = std::max(worst, p.max);
        }
        // Runs without held samples add nothing, so these medians may cover fewer runs than the
        // others.
        if (!r->heldUs.empty()) {
            double total = 0;
            for (double us : r->heldUs)
                total += us;
            const Percentiles h = percentiles(r->heldUs);
            heldP50.push_back(h.p50);
            heldP99.push_back(h.p99);
            // Microseconds to milliseconds, then per second of wall time: 2000 holds of 5 us in 10
            // s make 10 ms, or 1 ms per second.
            heldMsPerS.push_back(r->wallSeconds > 0 ? total / 1000 / r->wallSeconds : 0);
        }
        ticks.push_back(static_cast<double>(r->ticks));
        expected.push_back(static_cast<double>(r->expected));
        missed.push_back(static_cast<double>(r->missed()));
        p50.push_back(p.p50);
        p99.push_back(p.p99);
        p999.push_back(p.p999);
        max.push_back(p.max);
        cpu.push_back(r->cpuMsPerS());
        cpuPerTick.push_back(r->cpuUsPerTick());
        handled.push_back(static_cast<double>(r->handled));
        fired.push_back(static_cast<double>(r->fired));
        share.push_back(r->minSharePct);
        calls.push_back(static_cast<double>(r->calls));
        // Drift keeps the largest value of the runs, not the median.
        s.driftNs = std::max(s.driftNs, r->driftNs);
    }
    s.ticks = median(ticks);
    s.expected = median(expected);
    s.missed = median(missed);
    // The maximum here is the median of the runs' maxima, while worstUs is the largest of them:
    // maxima of 10, 12 and 90 give 12 and 90.
    s.latency = {median(p50), median(p99), median(p999), median(max), minimum};
    s.worstUs = worst;
    if (!heldP50.empty()) {
        s.heldP50 = median(heldP50);
        s.heldP99 = median(heldP99);
        s.heldMsPerS = median(heldMsPerS);
    }
    s.cpuMsPerS = median(cpu);
    s.cpuUsPerTick = median(cpuPerTick);
    s.handled = median(handled);
    s.fired = median(fired);
    s.minSharePct = median(share);
    s.calls = median(calls);
    return s;
}

// Integer division and remainder keep all six decimals exact: 1'500'000 gives "1.500000", cut to
// "1.5".
std::string periodText(std::int64_t periodNs)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%lld.%06lld",
                  static_cast<long long>(periodNs / 1'000'000),
                  static_cast<long long>(periodNs % 1'000'000));
    std::string text(buffer);
    // The point stops this loop, so 10'000'000 goes from "10.000000" to "10." and then "10",
    // keeping the zero of the whole part.
    while (text.back() == '0')
        text.pop_back();
    if (text.back() == '.')
        text.pop_back();
    return text;
}

std::string resultLine(const Summary &s)
{
    char buffer[512];
    int n =
        std::snprintf(buffer, sizeof buffer,
                      "RESULT method=%s period_ms=%s instances=%d ticks=%.0f expected=%.0f "
                      "missed=%.0f p50_us=%.1f p99_us=%.1f p999_us=%.1f max_us=%.1f "
                      "min_us=%.1f worst_us=%.1f cpu_ms_per_s=%.1f cpu_us_per_tick=%.2f "
                      "load=%d",
                      s.method.c_str(), periodText(s.periodNs).c_str(), s.instances, s.ticks,
                      s.expected, s.missed, s.latency.p50, s.latency.p99, s.latency.p999,
                      s.latency.max, s.latency.min, s.worstUs, s.cpuMsPerS, s.cpuUsPerTick, s.load);
    std::string line(buffer, static_cast<std::size_t>(n));
    // A negative value leaves its field out of the line; fired follows the sign of handled, and
    // the three held fields follow heldP50.
    if (s.handled >= 0) {
        std::snprintf(buffer, sizeof buffer, " handled=%.0f fired=%.0f", s.handled, s.fired);
        line += buffer;
    }
    if (s.heldP50 >= 0) {
        std::snprintf(buffer, sizeof buffer,
                      " held_p50_us=%.1f held_p99_us=%.1f held_ms_per_s=%.1f", s.heldP50, s.heldP99,
                      s.heldMsPerS);
        line += buffer;
    }
    if (s.calls >= 0) {
        std::snprintf(buffer, sizeof buffer, " calls=%.0f", s.calls);
        line += buffer;
    }
    if (s.driftNs >= 0) {
        std::snprintf(buffer, sizeof buffer, " drift_ns=%lld", static_cast<long long>(s.driftNs));
        line += buffer;
    }
    if (s.minSharePct >= 0) {
        std::snprintf(buffer, sizeof buffer, " min_share_pct=%.2f", s.minSharePct);
        line += buffer;
    }
    return line;
}

} // namespace bench
