#include "Benchmark.h"

#include "LatencyChart.h"
#include "Load.h"
#include "Methods.h"
#include "Stats.h"

#include <mmtimer/MMTimer.h>
#include <mmtimer/TimerService.h>
#include <platform/ThreadWake.h>
#include <platform/TimerService_p.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QSysInfo>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <exception>
#include <limits>
#include <list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/prctl.h>
#include <sys/resource.h>

namespace bench {
namespace {

// The compiler that built the benchmark, as its version macros say.
const char *compilerName()
{
#if defined(__clang__)
    return "Clang " __clang_version__;
#elif defined(__GNUC__)
    return "GCC " __VERSION__;
#elif defined(_MSC_VER)
    return "MSVC " QT_STRINGIFY(_MSC_FULL_VER);
#else
    return "an unknown compiler";
#endif
}


// The lead method's Lead. A hand-over on an idle machine takes 40 to 100 us, and its p99 less
// than this; each microsecond more is spun on the GUI thread for nothing.
constexpr int kDefaultLeadUs = 300;

// Periods at or above this run the instances method (N timers at 1 ms is not a case we aim at).
constexpr int kInstancesMinPeriodMs = 10;

// Widens to 64 bits before multiplying, since an int product would overflow early: 3000 ms is
// 3,000,000,000 ns, more than a 32-bit int holds.
constexpr std::int64_t nsOfMs(int ms)
{
    return std::int64_t(ms) * 1'000'000;
}

struct Options {
    std::vector<std::int64_t> periods{nsOfMs(1), nsOfMs(10)}; // in ns
    double seconds = 10;
    int reps = 3;
    QString csv; // no file unless asked for
    QString plot;
    QString redraw; // --redraw-chart: the data file to draw to plot, and nothing run
    QStringList only;
    std::vector<int> instances{1, 16, 256};
    int load = 0;
    int leadUs = kDefaultLeadUs;
    int realtime = 0;      // the service thread's SCHED_FIFO priority; 0: the ordinary policy
    bool earlyWake = true; // the service's early wake (timeSetServiceEarlyWake)
    bool goals = false;
    Plant plant = Plant::None;
};

// One run within a repetition.
struct Step {
    // Points into the container allMethods() returns, so that container must stay in place for as
    // long as the steps are used.
    const Method *method;
    std::int64_t periodNs;
    int instances;
};

// Walks allMethods() rather than the names asked for, so the order is always the listed one and a
// name given twice in --only still selects its method once.
std::vector<const Method *> selectedMethods(const Options &o)
{
    std::vector<const Method *> methods;
    // Must bind by reference: the addresses taken here are kept in the result, and a copy would be
    // gone after its turn of the loop.
    for (const Method &m : allMethods())
        if (o.only.isEmpty() || o.only.contains(m.name.c_str()))
            methods.push_back(&m);
    return methods;
}

// The runs of one repetition, in the order they run. Interleaved: every method at every period
// once, so load that comes and goes on the machine falls on all of them alike.
std::vector<Step> stepsOf(const Options &o)
{
    std::vector<Step> steps;
    for (std::int64_t period : o.periods) {
        for (const Method *m : selectedMethods(o)) {
            if (m->mixed) {
                if (period == o.periods.front())
                    steps.push_back({m, period, kCoarseTimers});
                continue;
            }
            const bool fraction = period % nsOfMs(1) != 0;
            if ((m->wholeMs && fraction) ||
                (m->nsService && fraction && period < platform::kPeriodFloor.count()))
                continue; // said once, by skippedMethods()
            if (!m->perInstanceCount) {
                steps.push_back({m, period, 1});
                continue;
            }
            if (period >= nsOfMs(kInstancesMinPeriodMs))
                for (int n : o.instances)
                    steps.push_back({m, period, n});
        }
    }
    return steps;
}

// Counts measuring time only: 3 repetitions of 20 steps at 10 s give 600 s. The warm-up and
// whatever a method needs around its run come on top.
double plannedSeconds(const Options &o)
{
    return static_cast<double>(o.reps) * static_cast<double>(stepsOf(o).size()) * o.seconds;
}

// The methods asked for that cannot run at some periods asked for, which and why; one line
// for each reason.
QString skippedMethods(const Options &o)
{
    QStringList lines;
    // Adds one line for one reason. The member pointer says which property of a method rules it
    // out, and below limits the fractional periods it applies to. Nothing is added unless both a
    // period and a method match, so a run that skips nothing yields an empty string.
    const auto say = [&](const char *why, bool Method::*flag, std::int64_t below) {
        QStringList names, periods;
        for (std::int64_t period : o.periods)
            if (period % nsOfMs(1) != 0 && period < below)
                periods << QString::fromStdString(periodText(period));
        for (const Method *m : selectedMethods(o))
            if (m->*flag)
                names << QString::fromStdString(m->name);
        if (!periods.isEmpty() && !names.isEmpty())
            lines << QString("at %1 ms, %2 do not run: %3")
                         .arg(periods.join(", "), why, names.join(", "));
    };
    // The largest 64-bit value as the limit lets every fractional period count, as the wholeMs
    // test in stepsOf() does.
    say("methods built on a millisecond interval", &Method::wholeMs,
        std::numeric_limits<std::int64_t>::max());
    say("methods under the service's shortest period (kPeriodFloor)", &Method::nsService,
        platform::kPeriodFloor.count());
    // The caller prints the program's prefix before the first line only, so the separator carries
    // it for the lines that follow.
    return lines.join("\nmmtimer-bench: ");
}

// The result is shown in the help and is also the default value of --period-ms, which
// parsePeriods() reads back. It must therefore stay a comma-separated list of plain millisecond
// numbers.
QString joinedPeriods(const std::vector<std::int64_t> &values)
{
    QStringList parts;
    for (std::int64_t v : values)
        parts << QString::fromStdString(periodText(v));
    return parts.join(',');
}

// Like joinedPeriods(), this feeds both the help text and an option's default, so parseList() must
// be able to read what it writes.
QString joined(const std::vector<int> &values)
{
    QStringList parts;
    for (int v : values)
        parts << QString::number(v);
    return parts.join(',');
}

// Columns at which description() wraps the methods' descriptions; the fixed paragraphs carry their
// own line breaks and do not follow it.
constexpr int kHelpWidth = 88;

// What --help says above the options: the methods, the figures and how long the defaults take,
// all taken from the code that runs them.
QString description()
{
    const Options defaults;
    int plain = 0, perCount = 0;
    for (const Method &m : allMethods())
        (m.perInstanceCount ? perCount : plain)++;
    int instancePeriods = 0;
    for (std::int64_t p : defaults.periods)
        instancePeriods += p >= nsOfMs(kInstancesMinPeriodMs);
    const double total = plannedSeconds(defaults);

    QString text =
        QString(
            "Compares how close to the clock periodic ticks arrive: TMMTimer against the "
            "machine's\n"
            "floors and its peers, interleaved in one process (each repetition runs every\n"
            "method at every period once, so load that comes and goes falls on all of them "
            "alike).\n"
            "Holds a raised timer resolution of 1 ms for the whole run. Prints a line per run, a\n"
            "table of medians and one RESULT line per method, period and timer count. Writes no\n"
            "file unless --csv or --plot is given.\n"
            "\n"
            "A run with the defaults takes about %1 s (%2 min): %3 repetitions x %4 runs of %5 s\n"
            "(%6 methods x %7 periods, and instances at %8 timer counts x %9 period).\n"
            "\n"
            "Methods, in the order they run:\n")
            .arg(total)
            .arg(total / 60, 0, 'f', 1)
            .arg(defaults.reps)
            .arg(stepsOf(defaults).size())
            .arg(defaults.seconds)
            .arg(plain)
            .arg(defaults.periods.size())
            .arg(perCount ? defaults.instances.size() : 0)
            .arg(instancePeriods);
    for (const Method &m : allMethods()) {
        // Wrapped under its name, as the figures below are.
        QString line = QString("  %1").arg(QString::fromStdString(m.name), -10);
        for (const QString &word : QString(m.about).split(' ')) {
            if (line.size() + 1 + word.size() > kHelpWidth) {
                text += line + '\n';
                line = QString(12, ' ');
            }
            line += ' ' + word;
        }
        text += line + '\n';
    }
    text +=
        QString(
            "\n"
            "Figures (medians over the repetitions; the table gives the worst repetition under\n"
            "each, the RESULT lines every repetition):\n"
            "  ticks      deliveries for ticks due within the run (a delivery that starts within\n"
            "             %1 ms after it still counts); expected: the ticks due within the run.\n"
            "  missed     expected - ticks. A delivery counts for one tick, so the ticks it "
            "merged\n"
            "             are missed, as are ticks never delivered. Merged: a handler call of\n"
            "             mmtimer, qtimer, window or instances for several ticks; a timerfd read\n"
            "             above 1; a posted event handled a period or more after its tick; ticks\n"
            "             handed over while handoff's woken thread was busy; ticks the service\n"
            "             skips after a stall. limit merges none; its lost= figure counts its\n"
            "             wakes a period or more late, what the machine took from a bare thread.\n"
            "             timer is the exception: its calls say how many ticks they stand for\n"
            "             (expirations()), so its ticks are their sum and count merged ones; its\n"
            "             calls= figure says how many calls brought them, and its drift_ns how "
            "far\n"
            "             its due times and counts stray from one exact schedule (0: none).\n"
            "  lateness   min, p50, p99, p99.9 and max in us: each call's start minus the due "
            "time\n"
            "             of the latest tick it stands for, signed (an early call is negative),\n"
            "             never folded into a period. The due time is the timer's own: dueTime()\n"
            "             for timer and, through the mmtimer::Timer it stands on, qmlmmtimer; the\n"
            "             service's record (the due time it names, the tick counted by\n"
            "             Expirations()) for mmtimer, lead, window and instances; the schedule "
            "the\n"
            "             method sets itself for the others. qtimer and qmltimer say no due time:\n"
            "             theirs is the latest tick at or before the call on a grid from a stamp\n"
            "             before the start call, an upper bound, marked "
            "lateness_from=start-stamp.\n"
            "  cpu        the process's CPU time (all its threads, not the --load processes) per\n"
            "             second of wall time and per delivered call.\n"
            "The machine is rarely idle: compare figures within one run only.")
            .arg(std::chrono::duration_cast<std::chrono::milliseconds>(kGrace).count());
    return text;
}

// Reads a list of positive whole numbers. One bad entry, a zero or a negative number refuses the
// whole list, as does a list with no entries. Empty parts are skipped, so "1,,16" gives 1 and 16;
// order and duplicates are kept.
std::optional<std::vector<int>> parseList(const QString &text)
{
    std::vector<int> values;
    for (const QString &part : text.split(',', Qt::SkipEmptyParts)) {
        bool ok = false;
        const int v = part.trimmed().toInt(&ok);
        if (!ok || v <= 0)
            return std::nullopt;
        values.push_back(v);
    }
    if (values.empty())
        return std::nullopt;
    return values;
}

// Periods in ms with up to 6 decimals ("0.25,16.666667"), in ns; none when any is not a
// positive number or is finer than 1 ns.
std::optional<std::vector<std::int64_t>> parsePeriods(const QString &text)
{
    std::vector<std::int64_t> values;
    for (const QString &part : text.split(',', Qt::SkipEmptyParts)) {
        bool ok = false;
        const double ms = part.trimmed().toDouble(&ok);
        const double ns = ms * 1e6;
        // Written as !(ns >= 1) so that a NaN is refused too; the upper bound refuses infinity.
        // The last test asks for a whole number of ns but allows for the rounding of a binary
        // double: 16.666667 ms passes as 16,666,667 ns, while 0.0000015 ms is 1.5 ns, half a
        // nanosecond off, and is refused.
        if (!ok || !(ns >= 1) || ns > 1e15 || std::abs(ns - std::round(ns)) > 1e-3)
            return std::nullopt;
        // Rounds instead of truncating, since the product may land a hair under the whole number
        // and a cast would then lose a nanosecond.
        values.push_back(std::llround(ns));
    }
    if (values.empty())
        return std::nullopt;
    return values;
}

std::optional<Options> parseOptions(const QStringList &arguments)
{
    const Options defaults;
    QCommandLineParser parser;
    parser.setApplicationDescription(description());
    parser.addHelpOption();
    const QCommandLineOption periods(
        "period-ms",
        QString("Periods in ms, comma-separated, to the ns (0.25, 16.666667); methods built on "
                "a millisecond interval skip the others (default %1).")
            .arg(joinedPeriods(defaults.periods)),
        "LIST", joinedPeriods(defaults.periods));
    const QCommandLineOption seconds(
        "seconds",
        QString("Seconds per method, period and repetition (default %1).").arg(defaults.seconds),
        "S", QString::number(defaults.seconds));
    const QCommandLineOption reps(
        "reps", QString("Repetitions (default %1); figures are their medians.").arg(defaults.reps),
        "R", QString::number(defaults.reps));
    const QCommandLineOption only("only",
                                  "Methods to run, comma-separated (default: all, as listed "
                                  "above); they run in the order listed above.",
                                  "METHODS");
    const QCommandLineOption instances(
        "instances",
        QString("Timer counts of the instances method, run at periods of %1 ms and more "
                "(default %2).")
            .arg(kInstancesMinPeriodMs)
            .arg(joined(defaults.instances)),
        "LIST", joined(defaults.instances));
    const QCommandLineOption load(
        "load",
        "Busy processes that spin beside every method, at the benchmark's own nice level, and "
        "stop after the last (default 0: none).",
        "N", "0");
    const QCommandLineOption lead(
        "lead",
        QString("The lead method's TMMTimer::Lead in us, 1 to %1 (default %2).")
            .arg(TMMTimer::MaxLead)
            .arg(defaults.leadUs),
        "US", QString::number(defaults.leadUs));
    const QCommandLineOption realtime(
        "realtime",
        "Run the timer service's thread at real-time priority P (SCHED_FIFO, 1 to 99) through "
        "timeSetServicePriority; the run stops if the system refuses (default 0: the ordinary "
        "policy).",
        "P", "0");
    const QCommandLineOption earlyWake(
        "early-wake",
        "The timer service's early wake, on or off (set through MMTIMER_EARLY_WAKE; default "
        "on).",
        "on|off", "on");
    const QCommandLineOption goals(
        "goals", "Also print each goal, what it compares and whether this run meets it.");
    // For the suite: a fault planted in the measurement of this project's methods, which the
    // goals guarding against it must fail on (see Plant).
    QCommandLineOption plant("plant", "early, late, qml, merge, crowd or coarse.", "FAULT");
    plant.setFlags(QCommandLineOption::HiddenFromHelp);
    const QCommandLineOption csv(
        "csv", "Write every latency sample to FILE as CSV (default: no file).", "FILE");
    const QCommandLineOption plot(
        "plot",
        "Save a chart of the latency distributions to FILE, a PNG, and beside it the curves it "
        "is drawn from as text (x.png: x.chart.txt) (default: no file).",
        "FILE");
    // Draws a chart again from the data file a run wrote beside it, to the PNG named after it,
    // and runs nothing: a chart can be checked, or its drawing changed, without a run.
    QCommandLineOption redraw("redraw-chart", "DATA.chart.txt, then OUT.png.", "DATA");
    redraw.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOptions({periods, seconds, reps, only, instances, load, lead, realtime, earlyWake,
                       goals, csv, plot, plant, redraw});
    parser.process(arguments); // exits on --help and on unknown options
    if (parser.isSet(redraw)) {
        if (parser.positionalArguments().size() != 1) {
            std::fprintf(stderr, "mmtimer-bench: --redraw-chart DATA takes one PNG to write\n");
            return std::nullopt;
        }
        Options o;
        o.redraw = parser.value(redraw);
        o.plot = parser.positionalArguments().front();
        return o;
    }

    Options o;
    const auto periodList = parsePeriods(parser.value(periods));
    const auto instanceList = parseList(parser.value(instances));
    bool okSeconds = false, okReps = false, okLoad = false, okLead = false, okRealtime = false;
    o.seconds = parser.value(seconds).toDouble(&okSeconds);
    o.reps = parser.value(reps).toInt(&okReps);
    o.load = parser.value(load).toInt(&okLoad);
    o.leadUs = parser.value(lead).toInt(&okLead);
    o.realtime = parser.value(realtime).toInt(&okRealtime);
    const QString wake = parser.value(earlyWake);
    o.earlyWake = wake == "on";
    if ((wake != "on" && wake != "off") || !periodList || !instanceList || !okSeconds ||
        o.seconds <= 0 || !okReps || o.reps <= 0 || !okLoad || o.load < 0 || !okLead ||
        o.leadUs < 1 || !okRealtime || o.realtime < 0 || o.realtime > 99 ||
        o.leadUs > static_cast<int>(TMMTimer::MaxLead)) {
        std::fprintf(stderr, "mmtimer-bench: bad option value; see --help\n");
        return std::nullopt;
    }
    o.periods = *periodList;
    o.instances = *instanceList;
    o.csv = parser.value(csv);
    o.plot = parser.value(plot);
    o.goals = parser.isSet(goals);
    if (parser.isSet(plant)) {
        const QString fault = parser.value(plant);
        const std::pair<const char *, Plant> faults[] = {
            {"early", Plant::Early}, {"late", Plant::Late},   {"qml", Plant::Qml},
            {"merge", Plant::Merge}, {"crowd", Plant::Crowd}, {"coarse", Plant::Coarse}};
        const auto it = std::find_if(std::begin(faults), std::end(faults),
                                     [&](const auto &f) { return fault == f.first; });
        if (it == std::end(faults)) {
            std::fprintf(stderr, "mmtimer-bench: unknown fault '%s'\n", qPrintable(fault));
            return std::nullopt;
        }
        o.plant = it->second;
    }
    o.only = parser.value(only).split(',', Qt::SkipEmptyParts);
    for (const QString &name : o.only) {
        const auto &methods = allMethods();
        if (std::none_of(methods.begin(), methods.end(),
                         [&](const Method &m) { return name == m.name.c_str(); })) {
            std::fprintf(stderr, "mmtimer-bench: unknown method '%s'\n", qPrintable(name));
            return std::nullopt;
        }
    }
    return o;
}

// The machine is shared: figures mean little without the load they were taken under.
QString loadAverage()
{
    QFile file("/proc/loadavg");
    if (!file.open(QIODevice::ReadOnly))
        return "unknown";
    // Keeps the first three fields, the averages over 1, 5 and 15 minutes: "0.42 0.37 0.31 1/812
    // 4711" becomes "0.42 0.37 0.31".
    return QString::fromLatin1(file.readLine()).section(' ', 0, 2);
}

// Gives the soft limit on real-time priority as text, for the message shown when the system
// refuses one. No limit has a special value of its own, which would otherwise print as a huge
// number.
QString rtprioLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_RTPRIO, &limit) != 0)
        return "unknown";
    return limit.rlim_cur == RLIM_INFINITY ? QString("unlimited") : QString::number(limit.rlim_cur);
}

void printRun(const RunResult &r)
{
    std::vector<double> copy = r.latencyUs;
    const Percentiles p = percentiles(copy);
    std::printf("run rep=%d %-11s %4s ms x%-3d ticks %7lld/%-7lld missed %6lld  min %8.1f  "
                "p50 %8.1f  p99 %8.1f  p99.9 %8.1f  max %9.1f us  cpu %6.1f ms/s %6.2f us/call\n",
                r.rep + 1, r.method.c_str(), periodText(r.periodNs).c_str(), r.instances,
                static_cast<long long>(r.ticks), static_cast<long long>(r.expected),
                static_cast<long long>(r.missed()), p.min, p.p50, p.p99, p.p999, p.max,
                r.cpuMsPerS(), r.cpuUsPerCall());
    if (r.handled >= 0)
        std::printf("    window: handled %lld, service fired %lld\n",
                    static_cast<long long>(r.handled), static_cast<long long>(r.fired));
    if (r.method == "timer" || r.method == "nostats")
        std::printf("    timer: %lld call(s) for %lld tick(s), drift %lld ns\n",
                    static_cast<long long>(r.calls), static_cast<long long>(r.ticks),
                    static_cast<long long>(r.driftNs));
    if (r.apiCalls >= 0) {
        // Its lateness() is taken just before timeout() is emitted, this bench's own measure
        // in the slot: they differ by the signal's dispatch.
        std::vector<double> own = r.ownLatenessUs;
        const Percentiles exact = percentiles(own);
        std::printf("    timer: statistics() %lld call(s), p50 %8.1f  p99 %8.1f  max %9.1f us (to "
                    "0.5 us or 1/64)\n"
                    "           lateness()   %lld call(s), p50 %8.1f  p99 %8.1f  max %9.1f us "
                    "(every call, exact)\n",
                    static_cast<long long>(r.apiCalls), r.apiP50Us, r.apiP99Us, r.apiMaxUs,
                    static_cast<long long>(r.ownLatenessUs.size()), exact.p50, exact.p99,
                    exact.max);
    }
    if (r.spunNs > 0 || !r.heldUs.empty()) {
        std::vector<double> held = r.heldUs;
        const Percentiles h = percentiles(held);
        std::printf("    spin: %.2f ms/s, %.2f us per call; event loop held before the handler "
                    "p50 %.1f us, p99 %.1f us\n",
                    r.spunMsPerS(), r.spunUsPerCall(), h.p50, h.p99);
    }
    if (r.wakes >= 0)
        std::printf(
            "    %s: %lld call(s) for %lld tick(s), the GUI thread woke %.1f times per "
            "second%s\n",
            r.method.c_str(), static_cast<long long>(r.calls), static_cast<long long>(r.ticks),
            r.wallSeconds > 0 ? static_cast<double>(r.wakes) / r.wallSeconds : 0.0,
            r.worstSharePct >= 0 ? qPrintable(QString(", the latest call %1 % of its interval late")
                                                  .arg(r.worstSharePct, 0, 'f', 2))
                                 : "");
    if (r.statsCostNs >= 0)
        std::printf("    nostats: recording one call in the statistics costs %.1f ns\n",
                    r.statsCostNs);
    std::fflush(stdout);
}

// Medians over the repetitions, each with the worst repetition's figure under it.
void printTable(const std::vector<Summary> &summaries)
{
    std::printf("\n%-11s %9s %4s %8s %8s %7s %7s %9s %9s %9s %10s %9s %8s %8s\n", "method",
                "period", "N", "ticks", "expected", "missed", "miss%", "min us", "p50 us", "p99 us",
                "p99.9 us", "max us", "cpu ms/s", "us/call");
    for (const Summary &s : summaries) {
        std::printf("%-11s %6s ms %4d %8.0f %8.0f %7.0f %6.2f%% %9.1f %9.1f %9.1f %10.1f %9.1f "
                    "%8.1f %8.2f%s\n",
                    s.method.c_str(), periodText(s.periodNs).c_str(), s.instances, s.ticks,
                    s.expected, s.missed.median,
                    s.expected > 0 ? 100.0 * s.missed.median / s.expected : 0.0, s.latency.min,
                    s.latency.p50, s.latency.p99, s.latency.p999, s.latency.max, s.cpuMsPerS,
                    s.cpuUsPerCall.median, s.stampGrid ? "  (upper bound: no due time)" : "");
        if (s.reps > 1)
            std::printf("%-11s %9s %4s %8s %8s %7.0f %7s %9s %9.1f %9.1f %10s %9.1f %8s %8.2f\n",
                        "  worst", "", "", "", "", s.missed.worst, "", "", s.p50.worst, s.p99.worst,
                        "", s.worstUs, "", s.cpuUsPerCall.worst);
    }
}

// Returns the first summary that matches all three keys, or null when the run had no such step;
// every comparison has to test for that before it reads a figure. The pointer leads into the
// vector passed in and lasts only until that vector changes.
const Summary *findNs(const std::vector<Summary> &all, const char *method, std::int64_t period,
                      int n = 1)
{
    for (const Summary &s : all)
        if (s.method == method && s.periodNs == period && s.instances == n)
            return &s;
    return nullptr;
}

// period in whole ms, as every goal's is.
const Summary *find(const std::vector<Summary> &all, const char *method, int period, int n = 1)
{
    return findNs(all, method, nsOfMs(period), n);
}

// Each goal is a comparison within this run, shown only where the run has both sides. Its tag
// names it, so that a run with a planted fault can be checked for the goals that must fail.
class Goals {
public:
    void add(bool met, const char *tag, const char *format, ...)
        __attribute__((format(printf, 4, 5)))
    {
        va_list args;
        va_start(args, format);
        print(met ? "met" : "NOT met", tag, format, args);
        va_end(args);
        ++m_shown;
        if (!met && std::find(m_unmet.begin(), m_unmet.end(), tag) == m_unmet.end())
            m_unmet.emplace_back(tag);
    }
    // A figure a goal asks to see beside the others, judged by nothing.
    void note(const char *tag, const char *format, ...) __attribute__((format(printf, 3, 4)))
    {
        va_list args;
        va_start(args, format);
        print("figure", tag, format, args);
        va_end(args);
    }
    int shown() const { return m_shown; }
    // The tags of the goals not met, in the order they were first shown.
    const std::vector<std::string> &unmet() const { return m_unmet; }

private:
    static void print(const char *verdict, const char *tag, const char *format, va_list args)
        __attribute__((format(printf, 3, 0)))
    {
        char text[400];
        std::vsnprintf(text, sizeof text, format, args);
        std::printf("  %-8s [%s] %s\n", verdict, tag, text);
    }

    int m_shown = 0;
    std::vector<std::string> m_unmet;
};

// "median (worst w)": a figure of the repetitions, with the worst of them beside it.
std::string mw(const Figure &f, const char *format = "%.1f")
{
    char m[32], w[32];
    std::snprintf(m, sizeof m, format, f.median);
    std::snprintf(w, sizeof w, format, f.worst);
    return f.reps.size() > 1 ? std::string(m) + " (worst " + w + ")" : std::string(m);
}

// What the machine itself took from a bare thread in this run, and a small margin: a timer
// that loses no more than this kept every tick the machine let it keep.
double machineAllowance(const Summary &limit)
{
    return std::max(0.0, limit.lost) + 2 + 0.002 * limit.expected;
}

// The methods of this project whose calls come on the GUI thread, held to the same goals: a
// TMMTimer, an mmtimer::Timer, and the QML type on it.
constexpr const char *kFaces[] = {"mmtimer", "timer", "qmlmmtimer"};

// The lead hands a tick over early to get under the cost of the hand-over: on the dot against
// its true due time, at a bounded spin.
void printLeadGoals(const std::vector<Summary> &all, Goals &goals)
{
    for (const Summary &d : all) {
        if (d.method != "lead")
            continue;
        const int period = static_cast<int>(d.periodNs / nsOfMs(1)); // lead's are whole ms
        const Summary *limit = find(all, "limit", period);
        const Summary *timerfd = find(all, "timerfd", period);
        const Summary *mmtimer = find(all, "mmtimer", period);
        if (period == 1 || period == 10)
            goals.add(d.p50.median <= 2, "lead-on-the-dot",
                      "lead p50 at %d ms against its due time %s us <= 2 us", period,
                      mw(d.p50).c_str());
        if (period == 1)
            goals.add(d.held.median <= 50, "lead-held",
                      "lead's spin held the GUI thread at 1 ms %s ms/s <= 50 ms/s",
                      mw(d.held).c_str());
        if (limit)
            goals.add(d.p50.median <= limit->p50.median, "lead-beats-limit",
                      "lead p50 at %d ms %s us <= limit p50 %s us", period, mw(d.p50).c_str(),
                      mw(limit->p50).c_str());
        if (timerfd)
            goals.add(d.p50.median <= timerfd->p50.median, "lead-beats-timerfd",
                      "lead p50 at %d ms %s us <= timerfd p50 %s us", period, mw(d.p50).c_str(),
                      mw(timerfd->p50).c_str());
        goals.note("lead-cost",
                   "lead at %d ms: the spin held the event loop p50 %.1f us, p99 %.1f us per "
                   "call; CPU %.1f ms/s (mmtimer %.1f, timerfd %.1f)",
                   period, d.heldP50, d.heldP99, d.cpuMsPerS, mmtimer ? mmtimer->cpuMsPerS : -1.0,
                   timerfd ? timerfd->cpuMsPerS : -1.0);
    }
}

void printGoals(const std::vector<Summary> &all, int load)
{
    std::printf("\nGoals (medians of the repetitions, the worst beside them; %s):\n",
                load > 0 ? "under load" : "for an idle machine");
    Goals goals;
    // What the service promises, every face through it: no call before its due time, over every
    // call of every repetition.
    for (const Summary &s : all)
        if (isOurs(s.method))
            goals.add(s.early == 0, "never-early",
                      "%s at %s ms x%d: %lld of its calls early, over all %d repetition(s); the "
                      "smallest lateness %.1f us",
                      s.method.c_str(), periodText(s.periodNs).c_str(), s.instances,
                      static_cast<long long>(s.early), s.reps, s.latency.min);
    printLeadGoals(all, goals);
    for (const char *ours : kFaces) {
        for (int period : {1, 10}) {
            const Summary *m = find(all, ours, period);
            if (!m)
                continue;
            // The peer with no thread of its own: one wake on the GUI thread per tick.
            if (const Summary *f = find(all, "timerfd", period)) {
                goals.add(m->p50.median * 2 <= f->p50.median, "half-timerfd",
                          "%s p50 at %d ms %s us <= timerfd p50 %s / 2 us", ours, period,
                          mw(m->p50).c_str(), mw(f->p50).c_str());
                goals.add(m->cpuUsPerCall.median <= 1.5 * f->cpuUsPerCall.median, "cpu-timerfd",
                          "%s CPU per call at %d ms %s us <= 1.5 x timerfd %s us", ours, period,
                          mw(m->cpuUsPerCall, "%.2f").c_str(), mw(f->cpuUsPerCall, "%.2f").c_str());
            }
            // The floor of a hand-over from a thread of its own, which every method of ours is.
            if (const Summary *fl = find(all, "floor", period))
                goals.add(m->p50.median <= fl->p50.median + 10, "near-floor",
                          "%s p50 at %d ms %s us <= floor p50 %s + 10 us (%+.1f us from it)", ours,
                          period, mw(m->p50).c_str(), mw(fl->p50).c_str(),
                          m->p50.median - fl->p50.median);
            // Ticks kept: against what the machine took from a bare thread, and against Qt's.
            const Summary *limit = find(all, "limit", period);
            const Summary *q = find(all, "qtimer", period);
            if (limit && q)
                goals.add(m->shortfall.median <= machineAllowance(*limit) &&
                              m->shortfall.median <= q->shortfall.median,
                          "ticks-kept",
                          "%s at %d ms missed or merged %s of %.0f, <= limit's wakes a period "
                          "late %.0f + margin = %.0f, and <= qtimer's %s",
                          ours, period, mw(m->shortfall, "%.0f").c_str(), m->expected, limit->lost,
                          machineAllowance(*limit), mw(q->shortfall, "%.0f").c_str());
        }
        if (const Summary *m = find(all, ours, 10)) {
            if (const Summary *q = find(all, "qtimer", 10))
                goals.add(m->p50.median * 5 <= q->p50.median, "beats-qtimer",
                          "%s p50 at 10 ms %s us <= qtimer p50 (an upper bound) %s / 5 us", ours,
                          mw(m->p50).c_str(), mw(q->p50).c_str());
            if (const Summary *l = find(all, "limit", 10))
                goals.add(m->p99.median <= 1.5 * l->p99.median, "machine-tail",
                          "%s p99 at 10 ms %s us <= 1.5 x limit p99 %s us", ours,
                          mw(m->p99).c_str(), mw(l->p99).c_str());
        }
    }
    // The default on its thread's own wake: on the dot, its tail no worse than the one-wake peer,
    // its spin a small part of the thread.
    for (int period : {1, 10}) {
        const Summary *t = find(all, "timer", period);
        if (!t)
            continue;
        goals.add(t->p50.median <= 2, "on-the-dot", "timer p50 at %d ms %s us <= 2 us", period,
                  mw(t->p50).c_str());
        if (const Summary *f = find(all, "timerfd", period))
            goals.add(t->p99.median <= f->p99.median, "tail-timerfd",
                      "timer p99 at %d ms %s us <= timerfd p99 %s us", period, mw(t->p99).c_str(),
                      mw(f->p99).c_str());
        if (period == 1)
            goals.add(t->held.median <= 10, "timer-held",
                      "timer's spin held its thread at 1 ms %s ms/s <= 10 ms/s",
                      mw(t->held).c_str());
        goals.note("spin",
                   "timer at %d ms: the event loop held before the slot p50 %.1f us, p99 %.1f us "
                   "per call, %.1f ms/s; the spin alone %.2f us per call",
                   period, t->heldP50, t->heldP99, t->heldMsPerS, t->spunUsPerCall.median);
        if (const Summary *q = find(all, "qmlmmtimer", period))
            goals.add(q->p50.median <= 5, "qml-on-the-dot", "qmlmmtimer p50 at %d ms %s us <= 5 us",
                      period, mw(q->p50).c_str());
    }
    // Coarse timers against QTimer's alike: no more wakes, no more CPU, every call within 5 %
    // of its interval and none early.
    if (const Summary *c = findNs(all, "coarse", 0, kCoarseTimers)) {
        goals.add(c->early == 0 && c->worstSharePct <= 5, "coarse-accuracy",
                  "coarse: %lld call(s) early, the latest %.2f %% of its interval late, <= 5 %%",
                  static_cast<long long>(c->early), c->worstSharePct);
        if (const Summary *q = findNs(all, "qtcoarse", 0, kCoarseTimers)) {
            goals.add(c->wakesPerS.median <= q->wakesPerS.median, "coarse-wakes",
                      "coarse woke the GUI thread %s times per second <= qtcoarse %s",
                      mw(c->wakesPerS).c_str(), mw(q->wakesPerS).c_str());
            goals.add(c->cpu.median <= q->cpu.median, "coarse-cpu",
                      "coarse CPU %s ms/s <= qtcoarse %s ms/s", mw(c->cpu, "%.2f").c_str(),
                      mw(q->cpu, "%.2f").c_str());
        }
    }
    // The QML type against the class it stands on: the QML layer must add next to nothing.
    for (int period : {1, 10}) {
        const Summary *m = find(all, "qmlmmtimer", period);
        const Summary *t = find(all, "timer", period);
        if (!m || !t)
            continue;
        goals.add(m->p50.median <= t->p50.median + 10, "qml-like-timer",
                  "qmlmmtimer p50 at %d ms %s us <= timer p50 %s + 10 us", period,
                  mw(m->p50).c_str(), mw(t->p50).c_str());
        goals.add(m->cpuUsPerCall.median <= 1.25 * t->cpuUsPerCall.median, "qml-cpu",
                  "qmlmmtimer CPU per call at %d ms %s us <= 1.25 x timer %s us", period,
                  mw(m->cpuUsPerCall, "%.2f").c_str(), mw(t->cpuUsPerCall, "%.2f").c_str());
    }
    // QML's own Timer against ours, declared the same way.
    for (const Summary &m : all) {
        if (m.method != "qmlmmtimer")
            continue;
        if (const Summary *q = findNs(all, "qmltimer", m.periodNs))
            goals.add(m.shortfall.median * 10 <= q->shortfall.median, "qml-kept",
                      "qmlmmtimer at %s ms missed or merged %s, at most 1/10 of qmltimer's %s",
                      periodText(m.periodNs).c_str(), mw(m.shortfall, "%.0f").c_str(),
                      mw(q->shortfall, "%.0f").c_str());
    }
    // What the nanosecond schedule is for: every tick due in the run counted, at any period.
    for (const Summary &t : all)
        if (t.method == "timer")
            goals.add(t.ticks == t.expected && t.driftNs == 0, "no-drift",
                      "timer at %s ms counted %.0f of %.0f expected ticks (the sum of "
                      "expirations), its due times %lld ns off one exact schedule",
                      periodText(t.periodNs).c_str(), t.ticks, t.expected,
                      static_cast<long long>(t.driftNs));
    if (const Summary *s = find(all, "service", 1))
        goals.add(std::abs(s->ticks - s->expected) <= 1, "no-drift",
                  "service at 1 ms fired %.0f of %.0f expected ticks (within 1)", s->ticks,
                  s->expected);
    if (const Summary *w = find(all, "window", 1))
        goals.add(w->calls >= 0.98 * w->expected, "window-keeps-up",
                  "window at 1 ms called its handler for %.0f of %.0f expected ticks (%.2f%%, "
                  ">= 98%%)",
                  w->calls, w->expected, 100.0 * w->calls / std::max(1.0, w->expected));
    if (const Summary *big = find(all, "instances", 10, 256)) {
        goals.add(big->minSharePct >= 99, "fair",
                  "with 256 timers at 10 ms the worst got %.2f%% of its ticks (>= 99%%)",
                  big->minSharePct);
        if (const Summary *one = find(all, "instances", 10, 1))
            goals.add(big->cpuUsPerCall.median <= 2 * one->cpuUsPerCall.median, "many-cheap",
                      "CPU per call with 256 timers %s us <= 2 x %s us with 1",
                      mw(big->cpuUsPerCall, "%.2f").c_str(), mw(one->cpuUsPerCall, "%.2f").c_str());
    }
    for (const Summary &t : all)
        if (t.method == "timerfd")
            goals.note("timerfd", "timerfd at %s ms: missed %.0f of %.0f, p50 %.1f us, p99 %.1f us",
                       periodText(t.periodNs).c_str(), t.missed.median, t.expected, t.p50.median,
                       t.p99.median);
    if (goals.shown() == 0)
        std::printf("  none: this run has no method pair that a goal compares\n");
    if (goals.unmet().empty())
        return;
    std::string tags;
    for (const std::string &tag : goals.unmet())
        tags += (tags.empty() ? "" : ", ") + tag;
    // A reader of a failed goal first wants to know whether it is this machine or the design.
    std::printf("\n  NOT met in this run: %s.\n"
                "  The committed runs (bench/results/) miss half-timerfd and cpu-timerfd too, by\n"
                "  design: a tick crosses from the service thread to the GUI thread, which a\n"
                "  timerfd read on the GUI thread itself does not, so it pays a second wake (not\n"
                "  even floor, the best hand-over, comes within half timerfd's p50). Under load\n"
                "  they also miss the goals at 1 ms that busy processes decide, by keeping the GUI\n"
                "  thread from a processor for a period or more. docs/benchmark.md (The goals)\n"
                "  says which goals each committed run misses, and why.\n",
                tags.c_str());
}

// Writes one row per latency sample and replaces an existing file. Returns false if the file
// cannot be opened or the closing flush fails; the caller reports it.
bool writeCsv(const QString &path, const std::list<RunResult> &runs)
{
    std::FILE *f = std::fopen(QFile::encodeName(path).constData(), "w");
    if (!f)
        return false;
    std::fprintf(f, "method,period_ms,instances,rep,latency_us\n");
    // summarise() has already sorted each run's samples by the time this is called, so the rows of
    // a run go from the smallest latency to the largest and not in the order the ticks came.
    for (const RunResult &r : runs)
        for (double us : r.latencyUs)
            std::fprintf(f, "%s,%s,%d,%d,%.3f\n", r.method.c_str(), periodText(r.periodNs).c_str(),
                         r.instances, r.rep + 1, us);
    // fclose() writes out what is still buffered, so an error such as a full disk may only show up
    // in its result.
    return std::fclose(f) == 0;
}

int redrawChart(const QString &dataPath, const QString &pngPath)
{
    QString error;
    const std::optional<ChartData> data = readChartData(dataPath, error);
    if (!data) {
        std::fprintf(stderr, "mmtimer-bench: %s\n", qPrintable(error));
        return 1;
    }
    if (!drawLatencyChart(*data, pngPath)) {
        std::fprintf(stderr, "mmtimer-bench: cannot write %s\n", qPrintable(pngPath));
        return 1;
    }
    return 0;
}

} // namespace

int runBenchmark(const QStringList &arguments)
{
    const std::optional<Options> options = parseOptions(arguments);
    if (!options)
        return 2;
    const Options &o = *options;
    if (!o.redraw.isEmpty())
        return redrawChart(o.redraw, o.plot);
    const std::vector<Step> steps = stepsOf(o);
    const QString skipped = skippedMethods(o);
    if (!skipped.isEmpty())
        std::printf("mmtimer-bench: %s\n", qPrintable(skipped));
    if (steps.empty()) {
        std::fprintf(stderr, "mmtimer-bench: no method asked for can run at the periods asked "
                             "for\n");
        return 2;
    }
    const QString loadAtStart = loadAverage();

    // Started before the service's thread, so the children are forked from a process with as
    // few threads as may be; they spin through every method.
    std::optional<BusyLoad> load;
    if (o.load > 0) {
        load.emplace(o.load);
        if (!load->started()) {
            std::fprintf(stderr, "mmtimer-bench: cannot start %d busy processes\n", o.load);
            return 1;
        }
    }

    // A raised resolution for the whole run, as a multimedia program holds one: every method
    // then starts against a service whose slack is already fine.
    // Before the first service call: the QML plugin's copy of the service reads it when it
    // starts, as this process's does.
    qputenv("MMTIMER_EARLY_WAKE", o.earlyWake ? "on" : "off");
    platform::timeBeginPeriod(1);
    platform::timeSetServiceEarlyWake(o.earlyWake);
    if (o.realtime > 0 && !platform::timeSetServicePriority(o.realtime)) {
        load.reset();
        platform::timeEndPeriod(1);
        std::fprintf(stderr, "mmtimer-bench: real-time priority %d refused (ulimit -r is %s)\n",
                     o.realtime, qPrintable(rtprioLimit()));
        return 1;
    }
    // The service starts its thread with its first event and sets the thread's policy before
    // its first callback; the first method measured must pay for neither. That callback, on
    // the service thread, also reads the timer slack the thread runs with.
    struct WarmUp {
        std::atomic<unsigned long> slackNs{0};
        std::atomic<bool> done{false};
    } warm;
    const platform::UINT warmUp = platform::timeSetEvent(
        1, 1,
        [](platform::UINT, platform::UINT, platform::DWORD_PTR user, platform::DWORD_PTR,
           platform::DWORD_PTR) {
            auto *w = reinterpret_cast<WarmUp *>(user);
            w->slackNs.store(static_cast<unsigned long>(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0)));
            w->done.store(true);
        },
        reinterpret_cast<platform::DWORD_PTR>(&warm), platform::TIME_PERIODIC);
    while (!warm.done.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    platform::timeKillEvent(warmUp);
    std::printf("mmtimer-bench: %zu run(s) x %d repetition(s) of %g s, about %.0f s; service "
                "thread's timer slack %lu ns, early wake %s, %s; load average %s\n",
                steps.size(), o.reps, o.seconds, plannedSeconds(o), warm.slackNs.load(),
                o.earlyWake ? "on" : "off",
                o.realtime > 0 ? qPrintable(QString("SCHED_FIFO priority %1").arg(o.realtime))
                               : "ordinary scheduling",
                qPrintable(loadAtStart));
    // What the figures depend on beyond the machine: a QTimer's lateness is Qt's, the wake's
    // the kernel's, and the compiler builds every method.
    std::printf("system: Qt %s (built with %s), %s %s %s, %s\n", qVersion(), QT_VERSION_STR,
                qPrintable(QSysInfo::kernelType()), qPrintable(QSysInfo::kernelVersion()),
                qPrintable(QSysInfo::currentCpuArchitecture()), compilerName());
    if (load) {
        QStringList pids;
        for (pid_t pid : load->pids())
            pids << QString::number(pid);
        std::printf("load: %d busy process(es) beside every method, pid(s) %s\n", o.load,
                    qPrintable(pids.join(' ')));
    } else {
        std::printf("load: none\n");
    }
    std::fflush(stdout);

    std::list<RunResult> runs; // stable addresses for the summaries
    try {
        for (int rep = 0; rep < o.reps; ++rep) {
            for (const Step &step : steps) {
                // Whichever thread spins for the method, the service's or a timer's own.
                const auto spun = [] {
                    return platform::timerServiceStats().spunNs +
                           platform::threadWakeStats().spunNs;
                };
                const std::int64_t spunBefore = spun();
                runs.push_back(step.method->run(
                    RunPlan{step.periodNs, o.seconds, step.instances, rep, o.leadUs, o.plant}));
                runs.back().spunNs += spun() - spunBefore;
                printRun(runs.back());
                QCoreApplication::processEvents(); // nothing of one run leaks into the next
            }
        }
    } catch (const std::exception &e) {
        load.reset();
        platform::timeEndPeriod(1);
        std::fprintf(stderr, "mmtimer-bench: %s\n", e.what());
        return 1;
    }
    load.reset();
    platform::timeEndPeriod(1);

    // Group the repetitions in the order they first ran.
    std::vector<std::vector<RunResult *>> groups;
    for (RunResult &r : runs) {
        auto it = std::find_if(groups.begin(), groups.end(), [&](const auto &g) {
            return g.front()->method == r.method && g.front()->periodNs == r.periodNs &&
                   g.front()->instances == r.instances;
        });
        if (it == groups.end())
            groups.push_back({&r});
        else
            it->push_back(&r);
    }
    std::vector<Summary> summaries;
    for (auto &g : groups) {
        summaries.push_back(summarise(g)); // also sorts each run's samples
        summaries.back().load = o.load;
        for (const Method *m : selectedMethods(o))
            if (m->name == g.front()->method)
                summaries.back().stampGrid = m->stampGrid;
    }

    std::printf("\nMedians of %d repetition(s), %g s each; load %d busy process(es); load average "
                "at start %s, now %s",
                o.reps, o.seconds, o.load, qPrintable(loadAtStart), qPrintable(loadAverage()));
    printTable(summaries);
    if (o.goals)
        printGoals(summaries, o.load);

    int status = 0;
    if (!o.csv.isEmpty() && !writeCsv(o.csv, runs)) {
        std::fprintf(stderr, "mmtimer-bench: cannot write %s\n", qPrintable(o.csv));
        status = 1;
    }
    if (!o.plot.isEmpty()) {
        // Every repetition a line of its own, drawn alike: a repetition that went wrong shows
        // beside the others, not pooled into them.
        std::vector<Distribution> distributions;
        for (std::size_t i = 0; i < groups.size(); ++i) {
            for (RunResult *r : groups[i]) // sorted by summarise()
                distributions.push_back({summaries[i].method.c_str(), summaries[i].periodNs,
                                         summaries[i].instances, r->rep + 1, summaries[i].stampGrid,
                                         &r->latencyUs});
        }
        QString title = QString("How late calls came after their due time: share of calls at "
                                "least so late, %1 repetition(s) of %2 s")
                            .arg(o.reps)
                            .arg(o.seconds);
        if (o.load > 0)
            title += QString(", %1 busy process(es) beside").arg(o.load);
        if (!saveLatencyChart(distributions, title, o.plot)) {
            std::fprintf(stderr, "mmtimer-bench: cannot write %s\n", qPrintable(o.plot));
            status = 1;
        }
    }

    std::printf("\n");
    for (const Summary &s : summaries)
        std::printf("%s\n", resultLine(s).c_str());
    std::fflush(stdout);
    return status;
}

} // namespace bench
