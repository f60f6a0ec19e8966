// The chart of latency distributions that mmtimer-bench saves as a picture. Internal.
#pragma once

#include <QString>

#include <vector>

namespace bench {

struct Distribution {
    QString label;
    QString method;          // picks the colour
    int instances = 1;       // more instances, darker
    bool firstPeriod = true; // solid for the first period asked, dashed for the others
    const std::vector<double> *sortedUs = nullptr; // ascending
};

// Draws every distribution as the share of calls at least x µs late, both axes logarithmic,
// and saves it to path (format from the suffix). GUI thread with a QApplication. False when
// the file cannot be written.
bool saveLatencyChart(const std::vector<Distribution> &distributions, const QString &title,
                      const QString &path);

} // namespace bench
