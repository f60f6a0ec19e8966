// The chart of latency distributions that mmtimer-bench saves as a picture, and the data file
// it is drawn from. Internal.
#pragma once

#include <QString>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace bench {

// One repetition of one method, period and timer count, as measured.
struct Distribution {
    QString method;
    std::int64_t periodNs = 1'000'000;
    int instances = 1;
    int rep = 1;                                   // counting from 1
    bool stampGrid = false;                        // lateness from a start stamp: an upper bound
    const std::vector<double> *sortedUs = nullptr; // signed lateness, ascending
};

// A distribution's survival curve: the share of its calls at least x µs late, for shares evenly
// spaced on a log scale from every call (the earliest call's x) down to the latest call alone.
struct Curve {
    QString method;
    std::int64_t periodNs = 1'000'000;
    int instances = 1;
    int rep = 1;
    bool stampGrid = false;
    std::int64_t calls = 0;
    std::vector<std::pair<double, double>> points; // (x µs, share), share descending
};

struct ChartData {
    QString title;
    std::vector<Curve> curves;
};

// The curves of distributions with at least one sample; the others are left out.
ChartData chartData(const std::vector<Distribution> &distributions, const QString &title);

// Where the data of a chart saved to pngPath is written: beside it, "x.png" -> "x.chart.txt".
QString chartDataPath(const QString &pngPath);

// The data as text, one "series" line per curve and one line per point, and back. read fails
// (with the file's name and line in error) on a file that is missing, empty or malformed.
bool writeChartData(const ChartData &data, const QString &path);
std::optional<ChartData> readChartData(const QString &path, QString &error);

// Draws the chart: a panel per period side by side and one per period of the instances method,
// each curve a line, a colour per method (our methods bold, the references thin; a colour per
// timer count in the instances panel), the x axis signed, linear from -1 to 1 µs and
// logarithmic beyond, the y axis logarithmic. Saves it to path (format from the suffix). GUI
// thread with a QApplication. False when the file cannot be written.
bool drawLatencyChart(const ChartData &data, const QString &path);

// chartData, written to chartDataPath(path), then drawn to path. False when either file cannot
// be written.
bool saveLatencyChart(const std::vector<Distribution> &distributions, const QString &title,
                      const QString &path);

} // namespace bench
