/*
 * Turns sorted lateness samples into curves of "share of calls at least this late", keeps them as
 * a text file and draws them as one picture of side-by-side panels. Measured data goes through
 * chartData, which thins each distribution to a few hundred points; readChartData yields the same
 * structure from a saved file, so a picture can be redrawn without a new run. Drawing then groups
 * the curves into panels, builds one chart for each and grabs an unshown widget that paints the
 * title and the common legend around them. Panels only point into the chart data, which must stay
 * alive and unchanged while they are in use. Every curve that is drawn needs at least one point,
 * and both producers see to that.
 */
#include "LatencyChart.h"

#include "Methods.h"

#include <QCategoryAxis>
#include <QChart>
#include <QChartView>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLegend>
#include <QLegendMarker>
#include <QLineSeries>
#include <QLogValueAxis>
#include <QPainter>
#include <QPen>
#include <QPixmap>
#include <QTextStream>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <memory>

// Qt 5 keeps the chart classes in a namespace of their own; Qt 6 has none, nor this macro.
#ifdef QT_CHARTS_USE_NAMESPACE
QT_CHARTS_USE_NAMESPACE
#endif

namespace bench {
namespace {

// A colour per method, chosen to be told apart on white at a glance (from a qualitative set of
// distinct colours, the pale ones left out): no two alike, so the legend reads without
// comparing shades. Our methods are drawn bold, the references thin.
struct Swatch {
    const char *method;
    QRgb colour;
};
constexpr Swatch kPalette[] = {
    {"mmtimer", 0xe6194b},     {"timer", 0x4363d8},   {"lead", 0x3cb44b},
    {"qmlmmtimer", 0xf032e6},  {"window", 0xf58231},  {"service", 0x911eb4},
    {"servicepost", 0x00a5c8}, {"nostats", 0x800000}, {"limit", 0x000000},
    {"floor", 0xa9a9a9},       {"handoff", 0x808000}, {"post", 0x9a6324},
    {"timerfd", 0x469990},     {"qtimer", 0x000075},  {"qmltimer", 0xd8b400},
};
// Compares each pair of entries once, at compile time, so a new method given a colour already in
// use stops the build. Only colours are compared, not method names.
constexpr bool paletteDistinct()
{
    for (std::size_t i = 0; i < std::size(kPalette); ++i)
        for (std::size_t j = i + 1; j < std::size(kPalette); ++j)
            if (kPalette[i].colour == kPalette[j].colour)
                return false;
    return true;
}
static_assert(paletteDistinct(), "two methods share a colour");

// The instances panel's colours, one per timer count in ascending order of the counts.
constexpr QRgb kCountColours[] = {0xe6550d, 0x3182bd, 0x31a354, 0x756bb1, 0x636363, 0xbcbd22};

// The table's values carry no alpha; QColor built from a QRgb ignores it and is opaque. A method
// missing from the table still gets drawn, but in dark gray, the same as any other missing one.
QColor colourOf(const QString &method)
{
    for (const Swatch &s : kPalette)
        if (method == s.method)
            return QColor(s.colour);
    return QColor(Qt::darkGray);
}

constexpr double kOursWidth = 2.8;
constexpr double kReferenceWidth = 1.3;
// Steps along the log scale of shares, not a point count: the loop in chartData takes both ends,
// so a curve has at most 301 points, and fewer once repeats and ties are dropped.
constexpr int kPoints = 300;

// The x axis: signed, linear from -1 to 1 µs and a decade a unit beyond, so that calls at or
// under 1 µs (the lead's, an early one) are drawn where they are instead of at an edge.
double axisOf(double us)
{
    // Both branches give 1 at 1 µs, so the scale has no jump, and the logarithm is never taken of
    // 0. Examples: 0.5 stays 0.5, 10 becomes 2, -100 becomes -3.
    const double a = std::abs(us);
    return a <= 1 ? us : std::copysign(1 + std::log10(a), us);
}

QString periodLabel(std::int64_t periodNs)
{
    return QString::number(static_cast<double>(periodNs) / 1e6, 'g', 9) + " ms";
}

// The suffix marks a curve whose lateness is an upper bound. The result also serves as the key by
// which legend entries are merged, so a method with curves of both kinds is listed twice.
QString legendName(const Curve &c)
{
    return c.stampGrid ? c.method + " (\u2264)" : c.method;
}

// The panels: one per period for the methods, then one per period for instances, each in the
// order its first curve came.
struct Panel {
    std::int64_t periodNs;
    bool instances;
    // Borrowed from ChartData::curves; adding to that vector or destroying it would leave these
    // dangling.
    std::vector<const Curve *> curves;
};

std::vector<Panel> panelsOf(const ChartData &data)
{
    std::vector<Panel> panels;
    // Two passes over the same curves put every methods panel before the first instances panel,
    // whatever order the curves came in.
    for (bool instances : {false, true})
        for (const Curve &c : data.curves) {
            if ((c.method == "instances") != instances)
                continue;
            auto it = std::find_if(panels.begin(), panels.end(), [&](const Panel &p) {
                return p.instances == instances && p.periodNs == c.periodNs;
            });
            // Inserting at the end returns an iterator into the vector as it is after any
            // reallocation, so it can be used right below.
            if (it == panels.end())
                it = panels.insert(panels.end(), Panel{c.periodNs, instances, {}});
            it->curves.push_back(&c);
        }
    return panels;
}

// Widens the range to whole decades and labels each of them. For -30 to 250 µs, negDecades is 2
// and posDecades 3, so the axis runs from -100 to 1000 µs, which axisOf places at -3 and 4. The
// axis has no parent until the caller adds it to a chart.
QCategoryAxis *latenessAxis(double minUs, double maxUs)
{
    auto *axis = new QCategoryAxis;
    // Rich text: a title this long needs two lines.
    axis->setTitleText("lateness after the due time [\u00b5s], signed (an early call is "
                       "negative)<br>linear from -1 to 1 \u00b5s, logarithmic beyond");
    // By default a category's label sits in the middle of its interval; here each label names the
    // exact position it was appended with.
    axis->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
    // -1 means no early call, so the axis starts at 0 and the loop for negative labels does not
    // run. 0 means the earliest call is at most 1 µs early, and the axis starts at -1 µs.
    const int negDecades =
        minUs < -1 ? static_cast<int>(std::ceil(std::log10(-minUs))) : (minUs < 0 ? 0 : -1);
    // The inner max keeps the logarithm's argument at 1 or more; the outer one makes the axis
    // reach at least 10 µs.
    const int posDecades =
        std::max(1, static_cast<int>(std::ceil(std::log10(std::max(1.0, maxUs)))));
    const double low = negDecades >= 0 ? axisOf(-std::pow(10.0, negDecades)) : 0.0;
    const double high = axisOf(std::pow(10.0, posDecades));
    // The labels below go in from left to right, because QCategoryAxis ignores a category whose
    // end is not above the previous one's.
    axis->setStartValue(low);
    for (int k = negDecades; k >= 0; --k)
        axis->append(QString::number(-std::pow(10.0, k), 'g', 6), axisOf(-std::pow(10.0, k)));
    axis->append("0", 0);
    axis->append("0.5", 0.5);
    for (int k = 0; k <= posDecades; ++k)
        axis->append(QString::number(std::pow(10.0, k), 'g', 6), axisOf(std::pow(10.0, k)));
    axis->setRange(low, high);
    return axis;
}

QChart *panelChart(const Panel &panel)
{
    // Relies on each curve's points running from early to late with falling shares: the last point
    // holds the smallest share, and the first and last hold the extremes of lateness. A smallest
    // share of 0.0002 makes the y axis start just under 0.0001.
    double minShare = 1;
    for (const Curve *c : panel.curves)
        minShare = std::min(minShare, c->points.back().second);
    auto *chart = new QChart;
    chart->setTitle(
        panel.instances
            ? QString("instances: N TMMTimers at once, every %1").arg(periodLabel(panel.periodNs))
            : QString("period %1").arg(periodLabel(panel.periodNs)));
    // These starting values keep 0 to 10 µs in view even when all calls fall in a narrower span.
    double minUs = 0, maxUs = 10;
    for (const Curve *c : panel.curves) {
        minUs = std::min(minUs, c->points.front().first);
        maxUs = std::max(maxUs, c->points.back().first);
    }
    QCategoryAxis *xAxis = latenessAxis(minUs, maxUs);
    auto *yAxis = new QLogValueAxis;
    yAxis->setTitleText("share of calls at least this late");
    yAxis->setLabelFormat("%g");
    yAxis->setBase(10);
    // A shade under the decade, so that rounding does not leave its label out.
    yAxis->setRange(0.999 * std::pow(10.0, std::floor(std::log10(minShare))), 1.0);
    // The chart takes ownership of both axes here. This has to come before the series are attached
    // to them, since attachAxis needs the axis and the series to belong to the same chart.
    chart->addAxis(xAxis, Qt::AlignBottom);
    chart->addAxis(yAxis, Qt::AlignLeft);

    // The distinct timer counts, sorted so that a count's rank picks its colour: with 1, 10 and
    // 100 timers, x10 has rank 1 and takes the second colour.
    std::vector<int> counts;
    for (const Curve *c : panel.curves)
        if (std::find(counts.begin(), counts.end(), c->instances) == counts.end())
            counts.push_back(c->instances);
    std::sort(counts.begin(), counts.end());

    std::vector<QString> named;
    for (const Curve *c : panel.curves) {
        auto *series = new QLineSeries;
        const QString name = panel.instances ? QString("x%1").arg(c->instances) : legendName(*c);
        series->setName(name);
        QPen pen;
        if (panel.instances) {
            // The search always succeeds, as counts was filled from these same curves. Beyond six
            // counts the modulo starts the colours over.
            const auto rank = static_cast<std::size_t>(
                std::find(counts.begin(), counts.end(), c->instances) - counts.begin());
            pen.setColor(QColor(kCountColours[rank % std::size(kCountColours)]));
        } else {
            pen.setColor(colourOf(c->method));
        }
        pen.setWidthF(isOurs(c->method.toStdString()) ? kOursWidth : kReferenceWidth);
        series->setPen(pen);
        for (const auto &[us, share] : c->points)
            series->append(axisOf(us), share);
        // The legend's markers for a series exist only once it has been added, so hiding them has
        // to wait until after this call.
        chart->addSeries(series);
        series->attachAxis(xAxis);
        series->attachAxis(yAxis);
        // One legend entry for the repetitions drawn alike.
        const bool first = std::find(named.begin(), named.end(), name) == named.end();
        named.push_back(name);
        for (QLegendMarker *marker : chart->legend()->markers(series))
            marker->setVisible(panel.instances && first);
    }
    // Methods panels show no legend of their own, because Sheet paints a common one for them;
    // instances panels need theirs, as their colours stand for timer counts.
    chart->legend()->setVisible(panel.instances);
    chart->legend()->setAlignment(Qt::AlignBottom);
    chart->legend()->setMarkerShape(QLegend::MarkerShapeFromSeries);
    return chart;
}

// The picture: the title above, the panels side by side, the methods' legend below them.
class Sheet : public QWidget {
public:
    struct Entry {
        QString name;
        QColor colour;
        double width;
    };

    Sheet(const QString &title, std::vector<Entry> ours, std::vector<Entry> references,
          QString note)
        : m_title(title)
        , m_ours(std::move(ours))
        , m_references(std::move(references))
        , m_note(std::move(note))
    {
    }

    // drawLatencyChart adds this and kLegendHeight to the panel height and places the charts
    // between the two strips. The charts are child widgets painted over this one, so anything
    // painted outside the strips would be hidden.
    static constexpr int kTitleHeight = 40;
    static constexpr int kLegendHeight = 96;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.fillRect(rect(), Qt::white);
        QFont titleFont = font();
        titleFont.setPointSizeF(titleFont.pointSizeF() * 1.3);
        titleFont.setBold(true);
        p.setFont(titleFont);
        p.drawText(QRect(0, 0, width(), kTitleHeight), Qt::AlignCenter, m_title);
        p.setFont(font());
        // Counted from the top of the legend strip, the two rows start at 8 and 34 and the note at
        // 60, ending at 84 of the 96 pixels. A further row needs a larger kLegendHeight.
        const int top = height() - kLegendHeight + 8;
        row(p, top, "this project (bold):", m_ours);
        row(p, top + 26, "references:", m_references);
        p.setPen(Qt::darkGray);
        p.drawText(QRect(24, top + 52, width() - 48, 24), Qt::AlignLeft | Qt::AlignVCenter, m_note);
    }

private:
    // Draws one legend line from left to right, with x as the running position: the entries start
    // at 204, and each takes 36 pixels for its sample stroke, the width of its name and 22 more.
    // Entries do not wrap.
    void row(QPainter &p, int y, const QString &heading, const std::vector<Entry> &entries)
    {
        QFont bold = font();
        bold.setBold(true);
        p.setFont(bold);
        p.setPen(Qt::black);
        int x = 24;
        p.drawText(QRect(x, y, 180, 22), Qt::AlignLeft | Qt::AlignVCenter, heading);
        x += 180;
        p.setFont(font());
        for (const Entry &e : entries) {
            QPen pen(e.colour);
            pen.setWidthF(e.width);
            p.setPen(pen);
            p.drawLine(x, y + 11, x + 30, y + 11);
            x += 36;
            p.setPen(Qt::black);
            const int w = p.fontMetrics().horizontalAdvance(e.name);
            p.drawText(QRect(x, y, w + 2, 22), Qt::AlignLeft | Qt::AlignVCenter, e.name);
            x += w + 22;
        }
    }

    QString m_title;
    std::vector<Entry> m_ours, m_references;
    QString m_note;
};

bool fail(QString &error, const QString &path, int line, const QString &why)
{
    error = line > 0 ? QString("%1:%2: %3").arg(path).arg(line).arg(why)
                     : QString("%1: %2").arg(path, why);
    return false;
}

} // namespace

// Expects each distribution's samples in ascending order, since a count of late calls is turned
// straight into an index from the end. With 1000 samples, step 100 of 300 gives a share of 0.1, so
// 100 calls, and the point is s[900] with share 0.1; the last step gives s[999] with 0.001.
ChartData chartData(const std::vector<Distribution> &distributions, const QString &title)
{
    ChartData data{title, {}};
    for (const Distribution &d : distributions) {
        const std::vector<double> &s = *d.sortedUs;
        // Leaving out an empty distribution avoids the logarithm of 0 and keeps the rule that a
        // curve has points.
        if (s.empty())
            continue;
        Curve c{d.method, d.periodNs,  d.instances,
                d.rep,    d.stampGrid, static_cast<std::int64_t>(s.size()),
                {}};
        // later: how many calls are at least this late, evenly spaced on the log scale from all
        // of them down to the latest alone; each point the exact share of its count.
        const auto n = static_cast<double>(s.size());
        // A single sample gives 0 decades: every step then asks for the same one call, and the
        // curve is one point with share 1.
        const double decades = std::log10(n);
        std::size_t previous = 0;
        for (int i = 0; i <= kPoints; ++i) {
            const double share = std::pow(10.0, -decades * i / kPoints);
            // The small subtraction keeps rounding noise from lifting a whole count to the next
            // one, such as 100.0000000001 to 101. The clamp keeps the count between 1 and the
            // sample size, so the index below stays in range.
            const std::size_t later = std::clamp<std::size_t>(
                static_cast<std::size_t>(std::ceil(share * n - 1e-9)), 1, s.size());
            // Near the tail many steps round to the same count. Since previous starts at 0 and a
            // count is at least 1, the first point is always kept.
            if (later == previous)
                continue;
            previous = later;
            const double us = s[s.size() - later];
            // A vertical run (ties) needs only its ends.
            auto &pts = c.points;
            // A third point at the same lateness replaces the second: shares 0.5, 0.4 and 0.3 at
            // 12 µs leave 0.5 and 0.3, which draw the same vertical line.
            if (pts.size() >= 2 && pts[pts.size() - 1].first == us &&
                pts[pts.size() - 2].first == us)
                pts.pop_back();
            pts.emplace_back(us, static_cast<double>(later) / n);
        }
        data.curves.push_back(std::move(c));
    }
    return data;
}

// Only the last suffix is replaced, so out/run.v2.png gives out/run.v2.chart.txt in the same
// directory.
QString chartDataPath(const QString &pngPath)
{
    const QFileInfo info(pngPath);
    return info.dir().filePath(info.completeBaseName() + ".chart.txt");
}

// The format is shared with readChartData: a series line opens a curve and the point lines after
// it belong to it. Fields are separated by spaces, so a method's name must not contain one. A
// change here needs the matching change there.
bool writeChartData(const ChartData &data, const QString &path)
{
    std::FILE *f = std::fopen(QFile::encodeName(path).constData(), "w");
    if (!f)
        return false;
    std::fprintf(f, "# mmtimer-bench chart data: per series (a repetition of a method, period "
                    "and timer count),\n"
                    "# lines of x share: the share of its calls at least x us late after the "
                    "due time,\n"
                    "# x signed (early < 0). bound=1: lateness from a start stamp, an upper "
                    "bound.\n"
                    "# mmtimer-bench --redraw-chart THIS.chart.txt OUT.png draws it.\n");
    std::fprintf(f, "title %s\n", data.title.toUtf8().constData());
    for (const Curve &c : data.curves) {
        std::fprintf(f, "series method=%s period_ns=%lld instances=%d rep=%d calls=%lld bound=%d\n",
                     c.method.toUtf8().constData(), static_cast<long long>(c.periodNs), c.instances,
                     c.rep, static_cast<long long>(c.calls), c.stampGrid ? 1 : 0);
        // Five significant digits are kept, so 1234.56 is stored as 1234.6 and a redrawn curve can
        // differ from the measured one by that rounding.
        for (const auto &[us, share] : c.points)
            std::fprintf(f, "%.5g %.5g\n", us, share);
    }
    // Closing writes out what is still buffered, so a full disk may show only here.
    return std::fclose(f) == 0;
}

// Reads line by line, with the last curve in data.curves as the one that receives points. The
// first malformed line ends the reading with a message in error, and nothing of what was read so
// far is returned.
std::optional<ChartData> readChartData(const QString &path, QString &error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        fail(error, path, 0, file.errorString());
        return std::nullopt;
    }
    ChartData data;
    QTextStream in(&file);
    int number = 0;
    while (!in.atEnd()) {
        const QString line = in.readLine();
        // Counted before comments and blank lines are skipped, so the number in a message matches
        // the line in an editor.
        ++number;
        if (line.trimmed().isEmpty() || line.startsWith('#'))
            continue;
        if (line.startsWith("title ")) {
            data.title = line.mid(6);
            continue;
        }
        if (line.startsWith("series ")) {
            Curve c;
            bool haveMethod = false, havePeriod = false;
            for (const QString &field : line.mid(7).split(' ', Qt::SkipEmptyParts)) {
                // The value is everything after the first equals sign. A key not listed below is
                // passed over without an error, while a listed number that does not parse is
                // refused.
                const QString key = field.section('=', 0, 0), value = field.section('=', 1);
                bool ok = true;
                if (key == "method") {
                    c.method = value;
                    haveMethod = !value.isEmpty();
                } else if (key == "period_ns") {
                    c.periodNs = value.toLongLong(&ok);
                    havePeriod = ok && c.periodNs > 0;
                } else if (key == "instances") {
                    c.instances = value.toInt(&ok);
                } else if (key == "rep") {
                    c.rep = value.toInt(&ok);
                } else if (key == "calls") {
                    c.calls = value.toLongLong(&ok);
                } else if (key == "bound") {
                    c.stampGrid = value == "1";
                }
                if (!ok) {
                    fail(error, path, number, "bad value in " + field);
                    return std::nullopt;
                }
            }
            // These two fields decide a curve's panel, colour and name; the others may be absent
            // and keep Curve's defaults.
            if (!haveMethod || !havePeriod) {
                fail(error, path, number, "a series needs method= and period_ns=");
                return std::nullopt;
            }
            data.curves.push_back(std::move(c));
            continue;
        }
        const QStringList xy = line.split(' ', Qt::SkipEmptyParts);
        bool okX = false, okShare = false;
        // With any other number of fields nothing is parsed and both flags stay false, so the
        // check below refuses the line.
        const double us = xy.size() == 2 ? xy[0].toDouble(&okX) : 0;
        const double share = xy.size() == 2 ? xy[1].toDouble(&okShare) : 0;
        if (!okX || !okShare || !std::isfinite(us) || !(share > 0 && share <= 1)) {
            fail(error, path, number, "expected a point \"x share\", share in (0, 1]");
            return std::nullopt;
        }
        if (data.curves.empty()) {
            fail(error, path, number, "a point before the first series");
            return std::nullopt;
        }
        data.curves.back().points.emplace_back(us, share);
    }
    if (data.curves.empty()) {
        fail(error, path, 0, "no series");
        return std::nullopt;
    }
    // panelChart takes the first and last point of each curve without looking, so a series line
    // with no points after it has to be refused here.
    for (const Curve &c : data.curves)
        if (c.points.empty()) {
            fail(error, path, 0, "series " + c.method + " has no points");
            return std::nullopt;
        }
    return data;
}

bool drawLatencyChart(const ChartData &data, const QString &path)
{
    const std::vector<Panel> panels = panelsOf(data);

    std::vector<Sheet::Entry> ours, references;
    bool bounded = false;
    for (const Curve &c : data.curves) {
        if (c.method == "instances")
            continue;
        const QString name = legendName(c);
        const bool mine = isOurs(c.method.toStdString());
        auto &entries = mine ? ours : references;
        // Repetitions and periods of a method share one entry, in the order the names first
        // appear. Curves of instances are left out above, as their panels carry their own legend.
        if (std::none_of(entries.begin(), entries.end(),
                         [&](const Sheet::Entry &e) { return e.name == name; }))
            entries.push_back({name, colourOf(c.method), mine ? kOursWidth : kReferenceWidth});
        bounded = bounded || c.stampGrid;
    }
    QString note = "Every repetition is a line of its own in its method's colour.";
    if (bounded)
        note += " (\u2264): the method says no due time; its lateness is taken on a grid from a "
                "stamp before its start, an upper bound.";

    constexpr int kPanelWidth = 640, kPanelHeight = 640;
    // With no panels the sheet still gets the width of one, so the picture is never zero pixels
    // wide.
    const int count = std::max<int>(1, static_cast<int>(panels.size()));
    Sheet sheet(data.title, std::move(ours), std::move(references), note);
    sheet.resize(count * kPanelWidth, Sheet::kTitleHeight + kPanelHeight + Sheet::kLegendHeight);
    for (std::size_t i = 0; i < panels.size(); ++i) {
        // Being a child of the sheet, the view is destroyed with it at the end of this function,
        // and its chart with the view.
        auto *view = new QChartView(panelChart(panels[i]), &sheet); // owns the chart
        view->setRenderHint(QPainter::Antialiasing);
        view->setGeometry(static_cast<int>(i) * kPanelWidth, Sheet::kTitleHeight, kPanelWidth,
                          kPanelHeight);
    }
    // grab renders the widget and its child views without showing a window. The image format
    // follows from the path's suffix, and false comes back if the file cannot be written.
    return sheet.grab().save(path);
}

// The data file is written first: if that fails no picture is drawn, and if only the drawing fails
// the data remains for a later redraw.
bool saveLatencyChart(const std::vector<Distribution> &distributions, const QString &title,
                      const QString &path)
{
    const ChartData data = chartData(distributions, title);
    return writeChartData(data, chartDataPath(path)) && drawLatencyChart(data, path);
}

} // namespace bench
