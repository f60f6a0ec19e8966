#include "Benchmark.h"

#include "LatencyChart.h"
#include "Methods.h"
#include "Stats.h"

#include <mmtimer/TimerService.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <list>
#include <optional>
#include <thread>

#include <sys/prctl.h>

namespace bench {
namespace {

// Periods at or above this run the instances method (N timers at 1 ms is not a case we aim at).
constexpr int kInstancesMinPeriodMs = 10;

struct Options {
    std::vector<int> periods{1, 10};
    double seconds = 10;
    int reps = 3;
    QString csv = "mmtimer-bench-samples.csv";
    QString plot = "mmtimer-bench-latency.png";
    QStringList only;
    std::vector<int> instances{1, 16, 256};
};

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

std::optional<Options> parseOptions(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Compares how close to the clock periodic ticks arrive: the machine's limit, the timer "
        "service, TMMTimer, QTimer, the window program and many TMMTimers, interleaved in one "
        "run. Holds a raised timer resolution of 1 ms for the whole run.");
    parser.addHelpOption();
    const QCommandLineOption periods("period-ms", "Periods in ms, comma-separated (1,10).", "LIST",
                                     "1,10");
    const QCommandLineOption seconds("seconds", "Seconds per method and period (10).", "S", "10");
    const QCommandLineOption reps("reps", "Repetitions (3); figures are their medians.", "R", "3");
    const QCommandLineOption csv("csv", "CSV file of every latency sample.", "FILE",
                                 "mmtimer-bench-samples.csv");
    const QCommandLineOption plot("plot", "Chart of the latency distributions (PNG).", "FILE",
                                  "mmtimer-bench-latency.png");
    const QCommandLineOption only("only", "Methods to run, comma-separated (default: all).",
                                  "METHODS");
    const QCommandLineOption instances(
        "instances",
        "Timer counts of the instances method, run at periods of 10 ms and more (1,16,256).",
        "LIST", "1,16,256");
    parser.addOptions({periods, seconds, reps, csv, plot, only, instances});
    parser.process(arguments); // exits on --help and on unknown options

    Options o;
    const auto periodList = parseList(parser.value(periods));
    const auto instanceList = parseList(parser.value(instances));
    bool okSeconds = false, okReps = false;
    o.seconds = parser.value(seconds).toDouble(&okSeconds);
    o.reps = parser.value(reps).toInt(&okReps);
    if (!periodList || !instanceList || !okSeconds || o.seconds <= 0 || !okReps || o.reps <= 0) {
        std::fprintf(stderr, "mmtimer-bench: bad option value; see --help\n");
        return std::nullopt;
    }
    o.periods = *periodList;
    o.instances = *instanceList;
    o.csv = parser.value(csv);
    o.plot = parser.value(plot);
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

QString labelOf(const Summary &s)
{
    QString label = QString("%1 %2 ms").arg(s.method.c_str()).arg(s.periodMs);
    if (s.method == "instances")
        label += QString(" x%1").arg(s.instances);
    return label;
}

void printRun(const RunResult &r)
{
    std::vector<double> copy = r.latencyUs;
    const Percentiles p = percentiles(copy);
    std::printf("run rep=%d %-9s %4d ms x%-3d ticks %7lld/%-7lld missed %6lld  p50 %8.1f  "
                "p99 %8.1f  p99.9 %8.1f  max %9.1f us  cpu %6.1f ms/s %6.2f us/tick\n",
                r.rep + 1, r.method.c_str(), r.periodMs, r.instances,
                static_cast<long long>(r.ticks), static_cast<long long>(r.expected),
                static_cast<long long>(r.missed()), p.p50, p.p99, p.p999, p.max, r.cpuMsPerS(),
                r.cpuUsPerTick());
    if (r.handled >= 0)
        std::printf("    window: handled %lld, service fired %lld\n",
                    static_cast<long long>(r.handled), static_cast<long long>(r.fired));
    std::fflush(stdout);
}

void printTable(const std::vector<Summary> &summaries)
{
    std::printf("\n%-9s %6s %4s %8s %8s %7s %7s %9s %9s %9s %10s %8s %8s\n", "method", "period",
                "N", "ticks", "expected", "missed", "miss%", "p50 us", "p99 us", "p99.9 us",
                "max us", "cpu ms/s", "us/tick");
    for (const Summary &s : summaries) {
        std::printf("%-9s %4d ms %4d %8.0f %8.0f %7.0f %6.2f%% %9.1f %9.1f %9.1f %10.1f %8.1f "
                    "%8.2f\n",
                    s.method.c_str(), s.periodMs, s.instances, s.ticks, s.expected, s.missed,
                    s.expected > 0 ? 100.0 * s.missed / s.expected : 0.0, s.latency.p50,
                    s.latency.p99, s.latency.p999, s.latency.max, s.cpuMsPerS, s.cpuUsPerTick);
    }
}

const Summary *find(const std::vector<Summary> &all, const char *method, int period, int n = 1)
{
    for (const Summary &s : all)
        if (s.method == method && s.periodMs == period && s.instances == n)
            return &s;
    return nullptr;
}

void goal(const char *text, bool met)
{
    std::printf("  %-8s %s\n", met ? "met" : "NOT met", text);
}

// The goals, each a ratio within this run; shown only where the run has what they compare.
void printGoals(const std::vector<Summary> &all)
{
    std::printf("\nGoals (medians of the repetitions):\n");
    char text[256];
    if (const Summary *s = find(all, "service", 1)) {
        std::snprintf(text, sizeof text, "1: service at 1 ms fired %.0f of %.0f expected (+-1)",
                      s->ticks, s->expected);
        goal(text, std::abs(s->ticks - s->expected) <= 1);
    }
    const Summary *m1 = find(all, "mmtimer", 1);
    if (const Summary *q1 = find(all, "qtimer", 1); m1 && q1) {
        std::snprintf(text, sizeof text,
                      "2: mmtimer at 1 ms missed %.0f, qtimer %.0f (<= 1/10) and %.2f%% of "
                      "expected (<= 1%%)",
                      m1->missed, q1->missed, 100.0 * m1->missed / std::max(1.0, m1->expected));
        goal(text, m1->missed * 10 <= q1->missed && m1->missed <= 0.01 * m1->expected);
    }
    for (int period : {1, 10}) {
        const Summary *m = find(all, "mmtimer", period);
        const Summary *l = find(all, "limit", period);
        if (m && l) {
            std::snprintf(text, sizeof text,
                          "3: mmtimer p50 at %d ms %.1f us <= limit p50 %.1f + 25 us", period,
                          m->latency.p50, l->latency.p50);
            goal(text, m->latency.p50 <= l->latency.p50 + 25);
        }
    }
    if (const Summary *m = find(all, "mmtimer", 10)) {
        if (const Summary *q = find(all, "qtimer", 10)) {
            std::snprintf(text, sizeof text,
                          "3: mmtimer p50 at 10 ms %.1f us <= qtimer p50 %.1f / 5 = %.1f us",
                          m->latency.p50, q->latency.p50, q->latency.p50 / 5);
            goal(text, m->latency.p50 * 5 <= q->latency.p50);
        }
        if (const Summary *l = find(all, "limit", 10)) {
            std::snprintf(text, sizeof text,
                          "3: mmtimer p99 at 10 ms %.1f us <= 1.5 x limit p99 %.1f = %.1f us",
                          m->latency.p99, l->latency.p99, 1.5 * l->latency.p99);
            goal(text, m->latency.p99 <= 1.5 * l->latency.p99);
        }
    }
    for (const Summary &m : all) {
        if (m.method != "mmtimer")
            continue;
        if (const Summary *q = find(all, "qtimer", m.periodMs)) {
            std::snprintf(text, sizeof text,
                          "4: CPU per tick at %d ms: mmtimer %.2f us <= qtimer %.2f us", m.periodMs,
                          m.cpuUsPerTick, q->cpuUsPerTick);
            goal(text, m.cpuUsPerTick <= q->cpuUsPerTick);
        }
    }
    if (const Summary *w = find(all, "window", 1)) {
        std::snprintf(text, sizeof text,
                      "5: window at 1 ms handled %.0f of %.0f expected (%.2f%%, >= 98%%)",
                      w->handled, w->expected, 100.0 * w->handled / std::max(1.0, w->expected));
        goal(text, w->handled >= 0.98 * w->expected);
    }
    if (const Summary *big = find(all, "instances", 10, 256)) {
        std::snprintf(text, sizeof text,
                      "6: 256 x 10 ms: the worst instance got %.2f%% of its ticks (>= 99%%)",
                      big->minSharePct);
        goal(text, big->minSharePct >= 99);
        if (const Summary *one = find(all, "instances", 10, 1)) {
            std::snprintf(text, sizeof text,
                          "6: CPU per tick at 256 instances %.2f us <= 2 x %.2f us at 1",
                          big->cpuUsPerTick, one->cpuUsPerTick);
            goal(text, big->cpuUsPerTick <= 2 * one->cpuUsPerTick);
        }
    }
}

bool writeCsv(const QString &path, const std::list<RunResult> &runs)
{
    std::FILE *f = std::fopen(QFile::encodeName(path).constData(), "w");
    if (!f)
        return false;
    std::fprintf(f, "method,period_ms,instances,rep,latency_us\n");
    for (const RunResult &r : runs)
        for (double us : r.latencyUs)
            std::fprintf(f, "%s,%d,%d,%d,%.3f\n", r.method.c_str(), r.periodMs, r.instances,
                         r.rep + 1, us);
    return std::fclose(f) == 0;
}

} // namespace

int runBenchmark(const QStringList &arguments)
{
    const std::optional<Options> options = parseOptions(arguments);
    if (!options)
        return 2;
    const Options &o = *options;

    std::vector<const Method *> methods;
    for (const Method &m : allMethods())
        if (o.only.isEmpty() || o.only.contains(m.name.c_str()))
            methods.push_back(&m);

    // A raised resolution for the whole run, as a multimedia program holds one: every method
    // then starts against a service whose slack is already fine.
    platform::timeBeginPeriod(1);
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
    std::printf("mmtimer-bench: %zu method(s), %d repetition(s) of %g s; service thread's "
                "timer slack %lu ns; load average %s\n",
                methods.size(), o.reps, o.seconds, warm.slackNs.load(), qPrintable(loadAverage()));

    // Interleaved: each repetition runs every method at every period once, so load that comes
    // and goes on the machine falls on all of them alike.
    std::list<RunResult> runs; // stable addresses for the summaries
    for (int rep = 0; rep < o.reps; ++rep) {
        for (int period : o.periods) {
            for (const Method *m : methods) {
                std::vector<int> counts{1};
                if (m->perInstanceCount) {
                    if (period < kInstancesMinPeriodMs)
                        continue;
                    counts = o.instances;
                }
                for (int n : counts) {
                    RunPlan plan{period, o.seconds, n, rep};
                    runs.push_back(m->run(plan));
                    printRun(runs.back());
                    QCoreApplication::processEvents(); // nothing of one run leaks into the next
                }
            }
        }
    }
    platform::timeEndPeriod(1);

    // Group the repetitions in the order they first ran.
    std::vector<std::vector<RunResult *>> groups;
    for (RunResult &r : runs) {
        auto it = std::find_if(groups.begin(), groups.end(), [&](const auto &g) {
            return g.front()->method == r.method && g.front()->periodMs == r.periodMs &&
                   g.front()->instances == r.instances;
        });
        if (it == groups.end())
            groups.push_back({&r});
        else
            it->push_back(&r);
    }
    std::vector<Summary> summaries;
    for (auto &g : groups)
        summaries.push_back(summarise(g)); // also sorts each run's samples

    std::printf("\nMedians of %d repetition(s), %g s each; load average now %s", o.reps, o.seconds,
                qPrintable(loadAverage()));
    printTable(summaries);
    printGoals(summaries);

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
                                     summaries[i].instances,
                                     summaries[i].periodMs == o.periods.front(), &pooled[i]});
        }
        const QString title = QString("Latency after the ideal tick, %1 x %2 s per method "
                                      "(solid: %3 ms)")
                                  .arg(o.reps)
                                  .arg(o.seconds)
                                  .arg(o.periods.front());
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
