/*
 * Turns the raw samples of repeated benchmark runs into one set of figures and prints it as a
 * single text line. Data flows one way: the repetitions of one configuration go into summarise(),
 * which reduces each run with percentiles() and then takes medians and worst values across the
 * runs, and resultLine() formats the outcome. summarise() sorts the sample vectors inside the runs
 * it is given, so their call order is lost. It leaves load and stampGrid at their defaults;
 * whoever prints the summary has to set them first.
 */
#include "Stats.h"

#include <algorithm>
#include <cstdio>

namespace bench {

// The sort has to come first: the index picks, back() as maximum and front() as minimum all rely
// on ascending order. With 10 samples the 0.99 rank is 9.9, rounded up to 10, so p99 is index 9,
// the maximum itself.
Percentiles percentiles(std::vector<double> &samples)
{
    // An empty vector has no front() or back(), so it yields all zeros, which look the same as
    // measured zeros.
    if (samples.empty())
        return {};
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double q) {
        return samples[percentileIndex(samples.size(), q)];
    };
    return {at(0.5), at(0.99), at(0.999), samples.back(), samples.front()};
}

// Takes its argument by value, so sorting leaves the caller's order alone; the per-repetition
// lists depend on that.
double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    // An even count averages the two middle values: {1, 2, 3, 10} gives (2 + 3) / 2 = 2.5.
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

namespace {

Figure figureOf(std::vector<double> reps, bool lessIsWorse = false)
{
    Figure f;
    if (reps.empty())
        return f;
    f.median = median(reps);
    f.worst = lessIsWorse ? *std::min_element(reps.begin(), reps.end())
                          : *std::max_element(reps.begin(), reps.end());
    // Moved last, since the median and the worst value are read from reps before this.
    f.reps = std::move(reps);
    return f;
}

} // namespace

// The method, period and instance count are read from the first run only, so the caller must pass
// runs that share them. The pointers must not be null.
Summary summarise(std::vector<RunResult *> reps)
{
    Summary s;
    if (reps.empty())
        return s;
    s.method = reps.front()->method;
    s.periodNs = reps.front()->periodNs;
    s.instances = reps.front()->instances;
    s.reps = static_cast<int>(reps.size());

    std::vector<double> ticks, expected, missed, shortfall, p50, p99, p999, max, cpu, cpuPerCall,
        handled, fired, share, calls, lost, heldP50, heldP99, heldMsPerS, spunMsPerS, spunUsPerCall,
        wakesPerS;
    double minimum = 0, worst = 0;
    // Tells the first run with samples from later ones. Starting from 0 instead would hide a
    // minimum above 0 or a maximum below it.
    bool any = false;
    for (RunResult *r : reps) {
        const Percentiles p = percentiles(r->latencyUs);
        if (!r->latencyUs.empty()) {
            minimum = any ? std::min(minimum, p.min) : p.min;
            worst = any ? std::max(worst, p.max) : p.max;
            any = true;
            // Needs the order percentiles() has just made. The distance to the first sample not
            // below 0 is the count of negative ones: {-2, -0.5, 0, 3} adds 2, and a call exactly
            // on time is not early.
            s.early += std::lower_bound(r->latencyUs.begin(), r->latencyUs.end(), 0.0) -
                       r->latencyUs.begin();
        }
        if (!r->heldUs.empty()) {
            double total = 0;
            for (double us : r->heldUs)
                total += us;
            const Percentiles h = percentiles(r->heldUs);
            heldP50.push_back(h.p50);
            heldP99.push_back(h.p99);
            // Microseconds to ms, then per second of wall time: 30000 us held over 10 s is 3 ms/s.
            heldMsPerS.push_back(r->wallSeconds > 0 ? total / 1000 / r->wallSeconds : 0);
        }
        ticks.push_back(static_cast<double>(r->ticks));
        expected.push_back(static_cast<double>(r->expected));
        missed.push_back(static_cast<double>(r->missed()));
        // Compares calls, not ticks, with what was due. With 100 expected, 100 ticks and 95 calls,
        // missed is 0 but the shortfall is 5. More calls than expected count as 0.
        shortfall.push_back(static_cast<double>(std::max<std::int64_t>(0, r->expected - r->calls)));
        p50.push_back(p.p50);
        p99.push_back(p.p99);
        p999.push_back(p.p999);
        max.push_back(p.max);
        cpu.push_back(r->cpuMsPerS());
        cpuPerCall.push_back(r->cpuUsPerCall());
        handled.push_back(static_cast<double>(r->handled));
        fired.push_back(static_cast<double>(r->fired));
        share.push_back(r->minSharePct);
        calls.push_back(static_cast<double>(r->calls));
        lost.push_back(static_cast<double>(r->lost));
        spunMsPerS.push_back(r->spunMsPerS());
        spunUsPerCall.push_back(r->spunUsPerCall());
        // A negative count means the run did not measure wakes. Adding nothing keeps the list
        // empty, which resultLine() takes as the sign to leave the figures out.
        if (r->wakes >= 0)
            wakesPerS.push_back(r->wallSeconds > 0 ? static_cast<double>(r->wakes) / r->wallSeconds
                                                   : 0);
        // Starts at -1, so it stays negative when no repetition measured it; driftNs works the
        // same way.
        s.worstSharePct = std::max(s.worstSharePct, r->worstSharePct);
        s.driftNs = std::max(s.driftNs, r->driftNs);
    }
    s.ticks = median(ticks);
    s.expected = median(expected);
    s.missed = figureOf(missed);
    s.shortfall = figureOf(shortfall);
    s.p50 = figureOf(p50);
    s.p99 = figureOf(p99);
    s.latency = {s.p50.median, s.p99.median, median(p999), median(max), minimum};
    s.worstUs = worst;
    // Without held samples the fields keep their -1 and are not printed.
    if (!heldP50.empty()) {
        s.heldP50 = median(heldP50);
        s.heldP99 = median(heldP99);
        s.heldMsPerS = median(heldMsPerS);
        s.held = figureOf(heldMsPerS);
    }
    s.cpuMsPerS = median(cpu);
    s.cpu = figureOf(cpu);
    s.spunMsPerS = figureOf(spunMsPerS);
    s.spunUsPerCall = figureOf(spunUsPerCall);
    s.wakesPerS = figureOf(wakesPerS);
    s.cpuUsPerCall = figureOf(cpuPerCall);
    s.handled = median(handled);
    s.fired = median(fired);
    s.minSharePct = median(share);
    s.calls = median(calls);
    s.lost = median(lost);
    return s;
}

// Works on whole nanoseconds, so no floating-point rounding enters. The fraction is padded to six
// digits: 50000 ns becomes "0.050000", then "0.05".
std::string periodText(std::int64_t periodNs)
{
    if (periodNs == 0)
        return "mixed";
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%lld.%06lld",
                  static_cast<long long>(periodNs / 1'000'000),
                  static_cast<long long>(periodNs % 1'000'000));
    std::string text(buffer);
    // The point stops this loop, so zeros of the whole part survive: "10.000000" shrinks to "10."
    // and then to "10".
    while (text.back() == '0')
        text.pop_back();
    if (text.back() == '.')
        text.pop_back();
    return text;
}

namespace {

// "a/b/c": every repetition's value, in the order they ran.
std::string repsText(const Figure &f, const char *format)
{
    std::string text;
    char buffer[32];
    for (double v : f.reps) {
        std::snprintf(buffer, sizeof buffer, format, v);
        if (!text.empty())
            text += '/';
        text += buffer;
    }
    return text;
}

} // namespace

// The fixed fields come first, then the repetition lists, then optional fields. Each optional
// piece starts with its own space, so leaving one out does not disturb the rest.
std::string resultLine(const Summary &s)
{
    char buffer[768];
    int n = std::snprintf(
        buffer, sizeof buffer,
        "RESULT method=%s period_ms=%s instances=%d ticks=%.0f expected=%.0f missed=%.0f "
        "p50_us=%.1f p99_us=%.1f p999_us=%.1f max_us=%.1f min_us=%.1f worst_us=%.1f "
        "cpu_ms_per_s=%.1f cpu_us_per_call=%.2f load=%d calls=%.0f early=%lld lateness_from=%s "
        "p50_worst_us=%.1f p99_worst_us=%.1f missed_worst=%.0f cpu_us_per_call_worst=%.2f",
        s.method.c_str(), periodText(s.periodNs).c_str(), s.instances, s.ticks, s.expected,
        s.missed.median, s.latency.p50, s.latency.p99, s.latency.p999, s.latency.max, s.latency.min,
        s.worstUs, s.cpuMsPerS, s.cpuUsPerCall.median, s.load, s.calls,
        static_cast<long long>(s.early), s.stampGrid ? "start-stamp" : "due", s.p50.worst,
        s.p99.worst, s.missed.worst, s.cpuUsPerCall.worst);
    std::string line(buffer, static_cast<std::size_t>(n));
    line += " p50_reps_us=" + repsText(s.p50, "%.1f") + " p99_reps_us=" + repsText(s.p99, "%.1f") +
            " missed_reps=" + repsText(s.missed, "%.0f") +
            " short_reps=" + repsText(s.shortfall, "%.0f") +
            " cpu_us_per_call_reps=" + repsText(s.cpuUsPerCall, "%.2f");
    // Fields that default to -1 are printed from 0 upwards, so a measured 0 still shows.
    if (s.handled >= 0) {
        std::snprintf(buffer, sizeof buffer, " handled=%.0f fired=%.0f", s.handled, s.fired);
        line += buffer;
    }
    if (s.heldP50 >= 0) {
        std::snprintf(
            buffer, sizeof buffer,
            " held_p50_us=%.1f held_p99_us=%.1f held_ms_per_s=%.1f held_worst_ms_per_s=%.1f",
            s.heldP50, s.heldP99, s.heldMsPerS, s.held.worst);
        line += buffer;
    }
    // Spin time defaults to 0 rather than -1, so the test is for more than 0; a median of 0 prints
    // nothing.
    if (s.spunMsPerS.median > 0) {
        std::snprintf(buffer, sizeof buffer,
                      " spun_ms_per_s=%.2f spun_us_per_call=%.2f spun_us_per_call_reps=",
                      s.spunMsPerS.median, s.spunUsPerCall.median);
        line += buffer + repsText(s.spunUsPerCall, "%.2f");
    }
    // An empty list is the test here because the median of no repetitions is also 0. The CPU
    // repetitions are printed only along with the wakes.
    if (!s.wakesPerS.reps.empty()) {
        std::snprintf(buffer, sizeof buffer, " wakes_per_s=%.1f cpu_worst_ms_per_s=%.1f",
                      s.wakesPerS.median, s.cpu.worst);
        line += buffer + std::string(" wakes_per_s_reps=") + repsText(s.wakesPerS, "%.1f") +
                " cpu_ms_per_s_reps=" + repsText(s.cpu, "%.1f");
    }
    if (s.worstSharePct >= 0) {
        std::snprintf(buffer, sizeof buffer, " worst_share_of_interval_pct=%.2f", s.worstSharePct);
        line += buffer;
    }
    if (s.lost >= 0) {
        std::snprintf(buffer, sizeof buffer, " lost=%.0f", s.lost);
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
