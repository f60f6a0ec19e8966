#include "Benchmark.h"

#include "LatencyChart.h"
#include "Load.h"
#include "Methods.h"
#include "Stats.h"

#include <mmtimer/MMTimer.h>
#include <mmtimer/TimerService.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>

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
#include <thread>

#include <sys/prctl.h>
#include <sys/resource.h>

namespace bench {
namespace {

// The lead method's Lead. A hand-over on an idle machine takes 40 to 100 us, and its p99 less
// than this; each microsecond more is spun on the GUI thread for nothing.
constexpr int kDefaultLeadUs = 300;

// Periods at or above this run the instances method (N timers at 1 ms is not a case we aim at).
constexpr int kInstancesMinPeriodMs = 10;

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
    QStringList only;
    std::vector<int> instances{1, 16, 256};
    int load = 0;
    int leadUs = kDefaultLeadUs;
    int realtime = 0;      // the service thread's SCHED_FIFO priority; 0: the ordinary policy
    bool earlyWake = true; // the service's early wake (timeSetServiceEarlyWake)
    bool goals = false;
};

// One run within a repetition.
struct Step {
    const Method *method;
    std::int64_t periodNs;
    int instances;
};

std::vector<const Method *> selectedMethods(const Options &o)
{
    std::vector<const Method *> methods;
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

double plannedSeconds(const Options &o)
{
    return static_cast<double>(o.reps) * static_cast<double>(stepsOf(o).size()) * o.seconds;
}

// The methods asked for that cannot run at some periods asked for, which and why; one line
// for each reason.
QString skippedMethods(const Options &o)
{
    QStringList lines;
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
    say("methods built on a millisecond interval", &Method::wholeMs,
        std::numeric_limits<std::int64_t>::max());
    say("methods under the service's shortest period (kPeriodFloor)", &Method::nsService,
        platform::kPeriodFloor.count());
    return lines.join("\nmmtimer-bench: ");
}

QString joinedPeriods(const std::vector<std::int64_t> &values)
{
    QStringList parts;
    for (std::int64_t v : values)
        parts << QString::fromStdString(periodText(v));
    return parts.join(',');
}

QString joined(const std::vector<int> &values)
{
    QStringList parts;
    for (int v : values)
        parts << QString::number(v);
    return parts.join(',');
}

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
            "Figures (medians over the repetitions):\n"
            "  ticks      deliveries for ticks due within the run (a delivery that starts within\n"
            "             %1 ms after it still counts); expected: the ticks due within the run.\n"
            "  missed     expected - ticks. A delivery counts for one tick, so the ticks it "
            "merged\n"
            "             are missed, as are ticks never delivered. Merged: a handler call of\n"
            "             mmtimer, qtimer, window or instances for several ticks; a timerfd read\n"
            "             above 1; a post event whose tick is older than the latest ideal tick "
            "when\n"
            "             it is handled; ticks handed over while handoff's woken thread was busy;\n"
            "             ticks the service skips after a stall. limit merges none. timer is the\n"
            "             exception: its calls say how many ticks they stand for (expirations()),\n"
            "             so its ticks are their sum and count merged ones; its calls= figure\n"
            "             says how many calls brought them, and its drift_ns how far its due\n"
            "             times and counts stray from one exact schedule (0: none).\n"
            "  lateness   p50, p99, p99.9 and max in us. limit, handoff and service: each wake\n"
            "             minus the ideal time (start + k x period) of the tick it wakes for; the\n"
            "             others: each handler's start minus the latest ideal tick at or before "
            "it,\n"
            "             hence below one period; timer's: minus the due time its call names\n"
            "             (dueTime()).\n"
            "  cpu        the process's CPU time (all its threads, not the --load processes) per\n"
            "             second of wall time and per delivered tick.\n"
            "The machine is rarely idle: compare figures within one run only.")
            .arg(std::chrono::duration_cast<std::chrono::milliseconds>(kGrace).count());
    return text;
}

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
        if (!ok || !(ns >= 1) || ns > 1e15 || std::abs(ns - std::round(ns)) > 1e-3)
            return std::nullopt;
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
    const QCommandLineOption csv(
        "csv", "Write every latency sample to FILE as CSV (default: no file).", "FILE");
    const QCommandLineOption plot(
        "plot", "Save a chart of the latency distributions to FILE, a PNG (default: no file).",
        "FILE");
    parser.addOptions({periods, seconds, reps, only, instances, load, lead, realtime, earlyWake,
                       goals, csv, plot});
    parser.process(arguments); // exits on --help and on unknown options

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
    return QString::fromLatin1(file.readLine()).section(' ', 0, 2);
}

QString rtprioLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_RTPRIO, &limit) != 0)
        return "unknown";
    return limit.rlim_cur == RLIM_INFINITY ? QString("unlimited") : QString::number(limit.rlim_cur);
}

QString labelOf(const Summary &s)
{
    QString label = QString("%1 %2 ms")
                        .arg(s.method.c_str())
                        .arg(QString::fromStdString(periodText(s.periodNs)));
    if (s.method == "instances")
        label += QString(" x%1").arg(s.instances);
    return label;
}

void printRun(const RunResult &r)
{
    std::vector<double> copy = r.latencyUs;
    const Percentiles p = percentiles(copy);
    std::printf("run rep=%d %-11s %4s ms x%-3d ticks %7lld/%-7lld missed %6lld  p50 %8.1f  "
                "p99 %8.1f  p99.9 %8.1f  max %9.1f us  cpu %6.1f ms/s %6.2f us/tick\n",
                r.rep + 1, r.method.c_str(), periodText(r.periodNs).c_str(), r.instances,
                static_cast<long long>(r.ticks), static_cast<long long>(r.expected),
                static_cast<long long>(r.missed()), p.p50, p.p99, p.p999, p.max, r.cpuMsPerS(),
                r.cpuUsPerTick());
    if (r.handled >= 0)
        std::printf("    window: handled %lld, service fired %lld\n",
                    static_cast<long long>(r.handled), static_cast<long long>(r.fired));
    if (r.calls >= 0)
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
    if (r.statsCostNs >= 0)
        std::printf("    nostats: recording one call in the statistics costs %.1f ns\n",
                    r.statsCostNs);
    std::fflush(stdout);
}

void printTable(const std::vector<Summary> &summaries)
{
    std::printf("\n%-11s %9s %4s %8s %8s %7s %7s %9s %9s %9s %10s %8s %8s\n", "method", "period",
                "N", "ticks", "expected", "missed", "miss%", "p50 us", "p99 us", "p99.9 us",
                "max us", "cpu ms/s", "us/tick");
    for (const Summary &s : summaries) {
        std::printf("%-11s %6s ms %4d %8.0f %8.0f %7.0f %6.2f%% %9.1f %9.1f %9.1f %10.1f %8.1f "
                    "%8.2f\n",
                    s.method.c_str(), periodText(s.periodNs).c_str(), s.instances, s.ticks,
                    s.expected, s.missed, s.expected > 0 ? 100.0 * s.missed / s.expected : 0.0,
                    s.latency.p50, s.latency.p99, s.latency.p999, s.latency.max, s.cpuMsPerS,
                    s.cpuUsPerTick);
    }
}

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

// The ticks that got no handler call of their own: missed, or merged into another's call. For
// every method but timer that is missed; timer counts merged ticks as ticks, so its calls tell.
double shortOf(const Summary &s)
{
    return s.calls >= 0 ? std::max(0.0, s.expected - s.calls) : s.missed;
}

// Each goal is a comparison within this run, shown only where the run has both sides.
class Goals {
public:
    void add(bool met, const char *format, ...) __attribute__((format(printf, 3, 4)))
    {
        va_list args;
        va_start(args, format);
        print(met ? "met" : "NOT met", format, args);
        va_end(args);
        ++m_shown;
    }
    // A figure a goal asks to see beside the others, judged by nothing.
    void note(const char *format, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list args;
        va_start(args, format);
        print("figure", format, args);
        va_end(args);
    }
    int shown() const { return m_shown; }

private:
    static void print(const char *verdict, const char *format, va_list args)
        __attribute__((format(printf, 2, 0)))
    {
        char text[320];
        std::vsnprintf(text, sizeof text, format, args);
        std::printf("  %-8s %s\n", verdict, text);
    }

    int m_shown = 0;
};

// Under load the question is who keeps ticks on time while the CPUs are taken, against Qt's
// own timers on the same event loop.
void printLoadGoals(const std::vector<Summary> &all, Goals &goals)
{
    for (const auto &[ours, theirs] : {std::pair{"mmtimer", "qtimer"}, std::pair{"timer", "qtimer"},
                                       std::pair{"qmlmmtimer", "qmltimer"}}) {
        const Summary *m1 = find(all, ours, 1);
        const Summary *q1 = find(all, theirs, 1);
        if (m1 && q1)
            goals.add(shortOf(*m1) * 2 <= q1->missed,
                      "ticks kept under load: %s at 1 ms missed or merged %.0f, at most 1/2 of "
                      "%s's %.0f",
                      ours, shortOf(*m1), theirs, q1->missed);
        const Summary *m10 = find(all, ours, 10);
        const Summary *q10 = find(all, theirs, 10);
        if (m10 && q10)
            goals.add(m10->latency.p50 * 5 <= q10->latency.p50,
                      "on time under load: %s p50 at 10 ms %.1f us <= %s p50 %.1f / 5 = %.1f us",
                      ours, m10->latency.p50, theirs, q10->latency.p50, q10->latency.p50 / 5);
    }
    for (const Summary &t : all)
        if (t.method == "timerfd")
            goals.note("timerfd under load at %s ms: missed %.0f of %.0f, p50 %.1f us, p99 "
                       "%.1f us",
                       periodText(t.periodNs).c_str(), t.missed, t.expected, t.latency.p50,
                       t.latency.p99);
}

// The lead hands a tick over early to get under the cost of the hand-over: it must beat the
// floors that need no hand-over at all, and never call early.
void printLeadGoals(const std::vector<Summary> &all, Goals &goals)
{
    for (const Summary &d : all) {
        if (d.method != "lead")
            continue;
        const int period = static_cast<int>(d.periodNs / nsOfMs(1)); // lead's are whole ms
        const Summary *limit = find(all, "limit", period);
        const Summary *timerfd = find(all, "timerfd", period);
        const Summary *mmtimer = find(all, "mmtimer", period);
        if (limit)
            goals.add(d.latency.p50 <= limit->latency.p50,
                      "lead beats a bare thread: lead p50 at %d ms %.1f us <= limit p50 %.1f us",
                      period, d.latency.p50, limit->latency.p50);
        if (timerfd)
            goals.add(d.latency.p50 <= timerfd->latency.p50,
                      "lead beats a timerfd on the GUI thread: lead p50 at %d ms %.1f us <= "
                      "timerfd p50 %.1f us",
                      period, d.latency.p50, timerfd->latency.p50);
        if (limit && period >= 10)
            goals.add(d.latency.p99 <= limit->latency.p99,
                      "lead's tail no worse than a bare thread's: lead p99 at %d ms %.1f us <= "
                      "limit p99 %.1f us",
                      period, d.latency.p99, limit->latency.p99);
        goals.add(d.latency.min >= 0,
                  "never early: lead's smallest lateness at %d ms over all repetitions %.1f us "
                  ">= 0",
                  period, d.latency.min);
        // The lead follows the hand-over it observes, so it spins for what that leaves over.
        if (period == 1 || period == 10)
            goals.add(d.latency.p50 <= 2, "lead on the dot: lead p50 at %d ms %.1f us <= 2 us",
                      period, d.latency.p50);
        if (period == 1)
            goals.add(d.heldMsPerS <= 100,
                      "a lead that spins less: at 1 ms the spin held the event loop %.1f ms/s "
                      "<= 100 ms/s",
                      d.heldMsPerS);
        goals.note("lead's cost at %d ms: the spin held the event loop p50 %.1f us, p99 %.1f us "
                   "per tick, %.1f ms/s in all; CPU %.1f ms/s (mmtimer %.1f, timerfd %.1f)",
                   period, d.heldP50, d.heldP99, d.heldMsPerS, d.cpuMsPerS,
                   mmtimer ? mmtimer->cpuMsPerS : -1.0, timerfd ? timerfd->cpuMsPerS : -1.0);
    }
}

void printGoals(const std::vector<Summary> &all, int load)
{
    std::printf("\nGoals (medians of the repetitions; %s):\n",
                load > 0 ? "under load" : "for an idle machine");
    Goals goals;
    if (load > 0) {
        printLoadGoals(all, goals);
        if (goals.shown() == 0)
            std::printf("  none: this run has no method pair that a goal under load compares\n");
        return;
    }
    printLeadGoals(all, goals);
    if (const Summary *s = find(all, "service", 1))
        goals.add(std::abs(s->ticks - s->expected) <= 1,
                  "no drift: service at 1 ms fired %.0f of %.0f expected ticks (within 1)",
                  s->ticks, s->expected);
    // A TMMTimer and an mmtimer::Timer share their tick core: both are held to the same goals.
    for (const char *ours : {"mmtimer", "timer"}) {
        const Summary *m1 = find(all, ours, 1);
        if (const Summary *q1 = find(all, "qtimer", 1); m1 && q1)
            goals.add(shortOf(*m1) * 10 <= q1->missed && shortOf(*m1) <= 0.01 * m1->expected,
                      "ticks kept: %s at 1 ms missed or merged %.0f, at most 1/10 of qtimer's "
                      "%.0f and at most 1%% of expected (%.2f%%)",
                      ours, shortOf(*m1), q1->missed,
                      100.0 * shortOf(*m1) / std::max(1.0, m1->expected));
        // The peer for lateness and CPU is post: it too hands each tick from a thread of its
        // own to the GUI thread, as a TMMTimer must. limit and qtimer wake one thread per tick.
        for (int period : {1, 10}) {
            const Summary *m = find(all, ours, period);
            const Summary *p = find(all, "post", period);
            if (m && p)
                goals.add(m->latency.p50 <= p->latency.p50 + 15,
                          "hand-off as quick as a posted event: %s p50 at %d ms %.1f us <= post "
                          "p50 %.1f + 15 us",
                          ours, period, m->latency.p50, p->latency.p50);
        }
        for (const Summary &m : all) {
            if (m.method != ours)
                continue;
            if (const Summary *p = findNs(all, "post", m.periodNs))
                goals.add(m.cpuUsPerTick <= 1.25 * p->cpuUsPerTick,
                          "CPU near a posted event's: %s per delivered tick at %s ms %.2f us <= "
                          "1.25 x post %.2f = %.2f us",
                          ours, periodText(m.periodNs).c_str(), m.cpuUsPerTick, p->cpuUsPerTick,
                          1.25 * p->cpuUsPerTick);
        }
        if (const Summary *m = find(all, ours, 10)) {
            if (const Summary *q = find(all, "qtimer", 10))
                goals.add(m->latency.p50 * 5 <= q->latency.p50,
                          "better than Qt's own timer: %s p50 at 10 ms %.1f us <= qtimer p50 "
                          "%.1f / 5 = %.1f us",
                          ours, m->latency.p50, q->latency.p50, q->latency.p50 / 5);
            if (const Summary *l = find(all, "limit", 10))
                goals.add(m->latency.p99 <= 1.5 * l->latency.p99,
                          "a tail like the machine's: %s p99 at 10 ms %.1f us <= 1.5 x limit p99 "
                          "%.1f = %.1f us",
                          ours, m->latency.p99, l->latency.p99, 1.5 * l->latency.p99);
        }
    }
    // What the nanosecond schedule is for: every tick due in the run counted, at any period.
    for (const Summary &t : all)
        if (t.method == "timer")
            goals.add(t.ticks == t.expected && t.driftNs == 0,
                      "no drift: timer at %s ms counted %.0f of %.0f expected ticks (the sum of "
                      "expirations), its due times %lld ns off one exact schedule",
                      periodText(t.periodNs).c_str(), t.ticks, t.expected,
                      static_cast<long long>(t.driftNs));
    // The service wakes ahead of each tick and spins to it, so that a TMMTimer's default path
    // gets ahead of a timerfd read on the GUI thread, one wake against two, at a bounded cost.
    for (int period : {1, 10}) {
        const Summary *m = find(all, "mmtimer", period);
        const Summary *f = find(all, "timerfd", period);
        if (!m || !f)
            continue;
        goals.add(m->latency.p50 <= f->latency.p50,
                  "ahead of timerfd: mmtimer p50 at %d ms %.1f us <= timerfd p50 %.1f us", period,
                  m->latency.p50, f->latency.p50);
        goals.add(m->cpuUsPerTick <= 2 * f->cpuUsPerTick,
                  "at a bounded cost: mmtimer CPU per delivered tick at %d ms %.2f us <= 2 x "
                  "timerfd %.2f = %.2f us",
                  period, m->cpuUsPerTick, f->cpuUsPerTick, 2 * f->cpuUsPerTick);
        goals.add(m->latency.min >= 0,
                  "never early: mmtimer's smallest lateness at %d ms over all repetitions %.1f us "
                  ">= 0",
                  period, m->latency.min);
    }
    // QML's own Timer against ours, declared the same way: every period the run has.
    for (const Summary &m : all) {
        if (m.method != "qmlmmtimer")
            continue;
        const Summary *q = findNs(all, "qmltimer", m.periodNs);
        if (!q)
            continue;
        goals.add(m.missed * 10 <= q->missed,
                  "QML ticks kept: qmlmmtimer at %s ms missed %.0f, at most 1/10 of qmltimer's "
                  "%.0f",
                  periodText(m.periodNs).c_str(), m.missed, q->missed);
        goals.add(m.latency.p50 * 5 <= q->latency.p50,
                  "QML ticks on time: qmlmmtimer p50 at %s ms %.1f us <= qmltimer p50 %.1f / 5 = "
                  "%.1f us",
                  periodText(m.periodNs).c_str(), m.latency.p50, q->latency.p50,
                  q->latency.p50 / 5);
    }
    for (int period : {1, 10}) {
        const Summary *m = find(all, "qmlmmtimer", period);
        const Summary *q = find(all, "qmltimer", period);
        if (m && q)
            goals.add(m->cpuUsPerTick <= q->cpuUsPerTick,
                      "QML at QML's price: qmlmmtimer CPU per delivered tick at %d ms %.2f us <= "
                      "qmltimer %.2f us",
                      period, m->cpuUsPerTick, q->cpuUsPerTick);
    }
    if (const Summary *m = find(all, "qmlmmtimer", 1))
        goals.add(m->ticks >= 0.99 * m->expected,
                  "QML at 1 ms: qmlmmtimer delivered %.0f of %.0f expected ticks (%.2f%%, >= 99%%)",
                  m->ticks, m->expected, 100.0 * m->ticks / std::max(1.0, m->expected));
    if (const Summary *w = find(all, "window", 1))
        goals.add(w->handled >= 0.98 * w->expected,
                  "a drawing window keeps up: window at 1 ms handled %.0f of %.0f expected ticks "
                  "(%.2f%%, >= 98%%)",
                  w->handled, w->expected, 100.0 * w->handled / std::max(1.0, w->expected));
    if (const Summary *big = find(all, "instances", 10, 256)) {
        goals.add(big->minSharePct >= 99,
                  "fair among many: with 256 timers at 10 ms the worst got %.2f%% of its ticks "
                  "(>= 99%%)",
                  big->minSharePct);
        if (const Summary *one = find(all, "instances", 10, 1))
            goals.add(big->cpuUsPerTick <= 2 * one->cpuUsPerTick,
                      "many timers cost little: CPU per tick with 256 timers %.2f us <= 2 x %.2f "
                      "us with 1",
                      big->cpuUsPerTick, one->cpuUsPerTick);
    }
    if (goals.shown() == 0)
        std::printf("  none: this run has no method pair that a goal compares\n");
}

bool writeCsv(const QString &path, const std::list<RunResult> &runs)
{
    std::FILE *f = std::fopen(QFile::encodeName(path).constData(), "w");
    if (!f)
        return false;
    std::fprintf(f, "method,period_ms,instances,rep,latency_us\n");
    for (const RunResult &r : runs)
        for (double us : r.latencyUs)
            std::fprintf(f, "%s,%s,%d,%d,%.3f\n", r.method.c_str(), periodText(r.periodNs).c_str(),
                         r.instances, r.rep + 1, us);
    return std::fclose(f) == 0;
}

} // namespace

int runBenchmark(const QStringList &arguments)
{
    const std::optional<Options> options = parseOptions(arguments);
    if (!options)
        return 2;
    const Options &o = *options;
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
                runs.push_back(step.method->run(
                    RunPlan{step.periodNs, o.seconds, step.instances, rep, o.leadUs}));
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
        // Pool the repetitions of each group into one distribution.
        std::vector<std::vector<double>> pooled(groups.size());
        std::vector<Distribution> distributions;
        for (std::size_t i = 0; i < groups.size(); ++i) {
            for (RunResult *r : groups[i])
                pooled[i].insert(pooled[i].end(), r->latencyUs.begin(), r->latencyUs.end());
            std::sort(pooled[i].begin(), pooled[i].end());
            distributions.push_back({labelOf(summaries[i]), summaries[i].method.c_str(),
                                     summaries[i].periodNs, summaries[i].instances, &pooled[i]});
        }
        QString title = QString("Latency after the ideal tick, %1 x %2 s per method")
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
