// The chart of latency distributions that mmtimer-bench saves as a picture. Internal.
#pragma once

#include <QString>

#include <cstdint>
#include <vector>

namespace bench {

struct Distribution {
    QString label;                     // also the legend entry, e.g. "mmtimer 1 ms"
    QString method;                    // picks the colour
    std::int64_t periodNs = 1'000'000; // picks the line style
    int instances = 1;                 // the instances method: each timer count a colour of its own
    const std::vector<double> *sortedUs = nullptr; // ascending
    bool inLegend = true; // one legend entry for the repetitions of a method drawn alike
};

// Draws every distribution as the share of calls at least x µs late, both axes logarithmic: a
// colour per method (per timer count for instances), a line style per period. Calls on time to
// the µs or early are drawn at 1 µs, the axis's left end. Saves it to path
// (format from the suffix). GUI thread with a QApplication. False when the file cannot be written.
bool saveLatencyChart(const std::vector<Distribution> &distributions, const QString &title,
                      const QString &path);

} // namespace bench
