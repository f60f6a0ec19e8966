#include "LatencyChart.h"

#include <QChart>
#include <QChartView>
#include <QLegend>
#include <QLineSeries>
#include <QLogValueAxis>
#include <QPen>
#include <QPixmap>

#include <algorithm>
#include <cmath>
#include <map>

namespace bench {
namespace {

QColor colourOf(const QString &method)
{
    static const std::map<QString, QColor> colours = {
        {"limit", QColor(0x33, 0x33, 0x33)},   {"service", QColor(0x1f, 0x77, 0xb4)},
        {"mmtimer", QColor(0xd6, 0x27, 0x28)}, {"qtimer", QColor(0x2c, 0xa0, 0x2c)},
        {"window", QColor(0x94, 0x67, 0xbd)},  {"instances", QColor(0xff, 0x7f, 0x0e)},
    };
    const auto it = colours.find(method);
    return it == colours.end() ? QColor(Qt::gray) : it->second;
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

    auto *xAxis = new QLogValueAxis;
    xAxis->setTitleText("latency after the ideal tick [µs]");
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
        QPen pen(colourOf(d.method).darker(100 + 15 * static_cast<int>(std::log2(d.instances))));
        pen.setWidthF(2);
        if (!d.firstPeriod)
            pen.setStyle(Qt::DashLine);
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
    }
    xAxis->setRange(kFloorUs, std::pow(10.0, std::ceil(std::log10(maxUs))));
    yAxis->setRange(std::pow(10.0, std::floor(std::log10(minShare))), 1.0);

    QChartView view(chart); // owns the chart
    view.setRenderHint(QPainter::Antialiasing);
    view.resize(1400, 900);
    return view.grab().save(path);
}

} // namespace bench
