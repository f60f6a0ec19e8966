#include "LatencyChart.h"

#include <QChart>
#include <QChartView>
#include <QLegend>
#include <QLegendMarker>
#include <QLineSeries>
#include <QLogValueAxis>
#include <QPen>
#include <QPixmap>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <vector>

// Qt 5 keeps the chart classes in a namespace of their own; Qt 6 has none, nor this macro.
#ifdef QT_CHARTS_USE_NAMESPACE
QT_CHARTS_USE_NAMESPACE
#endif

namespace bench {
namespace {

// Every curve family's colour, Tableau 10, black and navy: no two alike in hue, so the legend
// can be read without comparing shades; the QML pair take the light partners of their C++
// counterparts' colours (Tableau 20). instances has one entry per timer count, in ascending
// order of the counts.
struct Swatch {
    const char *method;
    QColor colour;
};
const Swatch kPalette[] = {
    {"limit", QColor(0x00, 0x00, 0x00)},      {"handoff", QColor(0x7f, 0x7f, 0x7f)},
    {"service", QColor(0x1f, 0x77, 0xb4)},    {"mmtimer", QColor(0xd6, 0x27, 0x28)},
    {"lead", QColor(0x00, 0x00, 0x80)},       {"qmltimer", QColor(0x98, 0xdf, 0x8a)},
    {"qmlmmtimer", QColor(0xff, 0x98, 0x96)}, {"post", QColor(0xff, 0x7f, 0x0e)},
    {"timerfd", QColor(0x17, 0xbe, 0xcf)},    {"qtimer", QColor(0x2c, 0xa0, 0x2c)},
    {"window", QColor(0x94, 0x67, 0xbd)},     {"instances", QColor(0x8c, 0x56, 0x4b)},
    {"instances", QColor(0xe3, 0x77, 0xc2)},  {"instances", QColor(0xbc, 0xbd, 0x22)},
};

// The rank-th entry of the method (counting from 0), cycling when it has fewer.
QColor colourOf(const QString &method, std::size_t rank)
{
    std::vector<QColor> own;
    for (const Swatch &s : kPalette)
        if (method == s.method)
            own.push_back(s.colour);
    return own.empty() ? QColor(Qt::gray) : own[rank % own.size()];
}

// Solid for 1 ms and dashed for 10 ms, the periods a run has by default; every other period
// the next of the remaining styles, in the order they appear.
Qt::PenStyle styleOf(std::int64_t periodNs, const std::vector<std::int64_t> &otherPeriods)
{
    if (periodNs == 1'000'000)
        return Qt::SolidLine;
    if (periodNs == 10'000'000)
        return Qt::DashLine;
    static const Qt::PenStyle rest[] = {Qt::DotLine, Qt::DashDotLine, Qt::DashDotDotLine};
    const auto at = std::find(otherPeriods.begin(), otherPeriods.end(), periodNs);
    return rest[static_cast<std::size_t>(at - otherPeriods.begin()) % std::size(rest)];
}

constexpr double kFloorUs = 1.0; // the log axis cannot show 0; nothing here is that fast
constexpr int kPoints = 400;

} // namespace

bool saveLatencyChart(const std::vector<Distribution> &distributions, const QString &title,
                      const QString &path)
{
    auto *chart = new QChart;
    chart->setTitle(title);
    chart->legend()->setAlignment(Qt::AlignRight);
    chart->legend()->setMarkerShape(QLegend::MarkerShapeFromSeries); // shows the line style

    std::vector<std::int64_t> otherPeriods;
    std::vector<int> instanceCounts;
    for (const Distribution &d : distributions) {
        if (d.periodNs != 1'000'000 && d.periodNs != 10'000'000 &&
            std::find(otherPeriods.begin(), otherPeriods.end(), d.periodNs) == otherPeriods.end())
            otherPeriods.push_back(d.periodNs);
        if (std::find(instanceCounts.begin(), instanceCounts.end(), d.instances) ==
            instanceCounts.end())
            instanceCounts.push_back(d.instances);
    }
    std::sort(instanceCounts.begin(), instanceCounts.end());

    auto *xAxis = new QLogValueAxis;
    xAxis->setTitleText("lateness after the due time [µs]");
    xAxis->setLabelFormat("%g");
    xAxis->setBase(10);
    xAxis->setMinorTickCount(8);
    auto *yAxis = new QLogValueAxis;
    yAxis->setTitleText("share of calls at least this late");
    yAxis->setLabelFormat("%g");
    yAxis->setBase(10);
    chart->addAxis(xAxis, Qt::AlignBottom);
    chart->addAxis(yAxis, Qt::AlignLeft);

    double maxUs = 10, minShare = 1;
    for (const Distribution &d : distributions) {
        const std::vector<double> &s = *d.sortedUs;
        if (s.empty())
            continue;
        const auto n = static_cast<double>(s.size());
        auto *series = new QLineSeries;
        series->setName(d.label);
        const auto rank = static_cast<std::size_t>(
            std::find(instanceCounts.begin(), instanceCounts.end(), d.instances) -
            instanceCounts.begin());
        QPen pen(colourOf(d.method, rank));
        pen.setWidthF(2);
        pen.setStyle(styleOf(d.periodNs, otherPeriods));
        series->setPen(pen);
        // Shares spaced evenly on the log scale, from every call down to the single latest.
        const double decades = std::log10(n);
        for (int i = 0; i <= kPoints; ++i) {
            const double share = std::pow(10.0, -decades * i / kPoints);
            const auto later = static_cast<std::size_t>(std::ceil(share * n));
            const std::size_t index = s.size() - std::clamp<std::size_t>(later, 1, s.size());
            series->append(std::max(kFloorUs, s[index]), share);
        }
        maxUs = std::max(maxUs, s.back());
        minShare = std::min(minShare, 1.0 / n);
        chart->addSeries(series);
        series->attachAxis(xAxis);
        series->attachAxis(yAxis);
        if (!d.inLegend)
            for (QLegendMarker *marker : chart->legend()->markers(series))
                marker->setVisible(false);
    }
    xAxis->setRange(kFloorUs, std::pow(10.0, std::ceil(std::log10(maxUs))));
    yAxis->setRange(std::pow(10.0, std::floor(std::log10(minShare))), 1.0);

    QChartView view(chart); // owns the chart
    view.setRenderHint(QPainter::Antialiasing);
    view.resize(1400, 900);
    return view.grab().save(path);
}

} // namespace bench
