// A reference model of TMMTimer's state rules, checked against the component with seeded random
// sequences of property writes and injected service failures. Internal (test).
//
// The model is written from the component's rules alone: Enabled, Interval, the event identifier,
// the service calls each write makes, the resolution raises left standing and the exception a
// write raises. The service side of the model mirrors the scripted service's documented answers.
// Set MMTIMER_MODEL_SEED and MMTIMER_MODEL_RUNS to explore other sequences; a failure prints its
// seed and the shortest sequence that still fails.
#include <mmtimer/Application.h>
#include <mmtimer/MMTimer.h>
#include <platform/testing/ScriptedTimerService.h>

#include <QTest>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>

using platform::Cardinal;
using platform::UINT;
using platform::testing::ScriptedTimerService;
using Op = ScriptedTimerService::Op;

struct TMMTimerProbe {
    static Cardinal timerId(const TMMTimer &timer) { return timer.FTimerID; }
};

namespace {

constexpr Cardinal kMax = 4294967295u;

QString opName(Op op)
{
    switch (op) {
    case ScriptedTimerService::GetDevCaps:
        return QStringLiteral("timeGetDevCaps");
    case ScriptedTimerService::BeginPeriod:
        return QStringLiteral("timeBeginPeriod");
    case ScriptedTimerService::EndPeriod:
        return QStringLiteral("timeEndPeriod");
    case ScriptedTimerService::SetEvent:
        return QStringLiteral("timeSetEvent");
    case ScriptedTimerService::KillEvent:
        return QStringLiteral("timeKillEvent");
    }
    return {};
}

struct Fault {
    Op op;
    UINT result;
};

struct Step {
    enum Kind { WriteEnabled, WriteInterval } kind;
    Cardinal value;            // 0 or 1 for Enabled
    std::vector<Fault> faults; // queued before the write
};

struct Sequence {
    bool designing = false;
    UINT capsMin = 1;
    UINT capsMax = 1000000;
    std::vector<Fault> constructionFaults;
    std::vector<Step> steps;
};

QString describe(const std::vector<Fault> &faults)
{
    QStringList parts;
    for (const Fault &f : faults)
        parts << QStringLiteral("%1->%2").arg(opName(f.op)).arg(f.result);
    return parts.isEmpty() ? QString() : QStringLiteral("  [next %1]").arg(parts.join(", "));
}

QString describe(const Sequence &s)
{
    QString text = QStringLiteral("  caps [%1, %2]%3\n  construct%4\n")
                       .arg(s.capsMin)
                       .arg(s.capsMax)
                       .arg(s.designing ? QStringLiteral(", design state") : QString())
                       .arg(describe(s.constructionFaults));
    for (const Step &step : s.steps) {
        text += step.kind == Step::WriteEnabled
                    ? QStringLiteral("  Enabled := %1").arg(step.value ? "True" : "False")
                    : QStringLiteral("  Interval := %1").arg(step.value);
        text += describe(step.faults) + QLatin1Char('\n');
    }
    return text + QStringLiteral("  destroy\n");
}

// What a write raised: class and message, or nothing.
struct Raised {
    QString className;
    QString message;
    bool operator==(const Raised &) const = default;
};

QString describe(const std::optional<Raised> &r)
{
    return r ? QStringLiteral("%1 \"%2\"").arg(r->className, r->message)
             : QStringLiteral("nothing");
}

// The service as the scripted fake documents it: scripted results first, then success.
struct ServiceModel {
    UINT capsMin = 1;
    UINT capsMax = 1000000;
    std::map<Op, std::deque<UINT>> script;
    std::map<UINT, int> raised;
    std::set<UINT> live;
    UINT nextId = 1;
    QStringList calls;

    std::optional<UINT> scripted(Op op)
    {
        auto &queue = script[op];
        if (queue.empty())
            return std::nullopt;
        const UINT r = queue.front();
        queue.pop_front();
        return r;
    }

    UINT getDevCaps(UINT &min, UINT &max)
    {
        calls << QStringLiteral("timeGetDevCaps");
        if (auto r = scripted(ScriptedTimerService::GetDevCaps))
            return *r;
        min = capsMin;
        max = capsMax;
        return 0;
    }
    UINT beginPeriod(UINT period)
    {
        calls << QStringLiteral("timeBeginPeriod(%1)").arg(period);
        if (auto r = scripted(ScriptedTimerService::BeginPeriod))
            return *r;
        ++raised[period];
        return 0;
    }
    UINT endPeriod(UINT period)
    {
        calls << QStringLiteral("timeEndPeriod(%1)").arg(period);
        if (auto r = scripted(ScriptedTimerService::EndPeriod))
            return *r;
        auto it = raised.find(period);
        if (it == raised.end())
            return 97;
        if (--it->second == 0)
            raised.erase(it);
        return 0;
    }
    UINT setEvent(UINT delay, UINT resolution)
    {
        calls << QStringLiteral("timeSetEvent(%1,%2,1)").arg(delay).arg(resolution);
        if (auto r = scripted(ScriptedTimerService::SetEvent)) {
            if (*r != 0)
                live.insert(*r);
            return *r;
        }
        live.insert(nextId);
        return nextId++;
    }
    UINT killEvent(UINT id)
    {
        calls << QStringLiteral("timeKillEvent(%1)").arg(id);
        const bool wasLive = live.erase(id) > 0;
        if (auto r = scripted(ScriptedTimerService::KillEvent))
            return *r;
        return wasLive ? 0 : 11;
    }
};

// Deliberate faults in the model, to show that the comparison catches them.
enum class Mutation { None, NoEndPeriodOnNoCanDo, ClearIdOnStop, EnableAfterFailedStart };

struct ModelError {
    Raised raised;
};

// The component's rules, step by step.
struct Model {
    bool designing = false;
    bool enabled = false;
    Cardinal interval = 0;
    Cardinal timerId = 0;
    ServiceModel service;
    Mutation mutation = Mutation::None;

    [[noreturn]] static void raise(const char *cls, const char *message)
    {
        throw ModelError{{QString::fromLatin1(cls), QString::fromLatin1(message)}};
    }

    Cardinal start(Cardinal period)
    {
        if (period == 0)
            return 0;
        UINT min = 0, max = 0;
        if (service.getDevCaps(min, max) != 0)
            raise("EMMTimerInvalidID", "<timeGetDevCaps> Error !!");
        if (period < min)
            period = min;
        if (period > max)
            period = max;
        const UINT begin = service.beginPeriod(period);
        if (begin == 97) {
            if (mutation != Mutation::NoEndPeriodOnNoCanDo)
                service.endPeriod(period);
            raise("EMMTimerNoCanDo", "Resolution specified in uPeriod is out of range.");
        }
        if (begin != 0)
            raise("EMMTimerInvalidID", "<timeBeginPeriod> Error !!");
        timerId = service.setEvent(period, period);
        if (timerId == 0) {
            service.endPeriod(period);
            raise("EMMTimerInvalidID", "<timeSetEvent> Error !!");
        }
        return period;
    }

    void stop(Cardinal period)
    {
        if (period == 0 || timerId == 0)
            return;
        const UINT kill = service.killEvent(timerId);
        if (mutation == Mutation::ClearIdOnStop)
            timerId = 0;
        if (kill == 11) {
            service.endPeriod(period);
            raise("EMMTimerInvalidParam", "Specified timer event does not exist.");
        }
        if (kill == 97) {
            service.endPeriod(period);
            raise("EMMTimerInvalidParam", "Resolution specified in uPeriod is out of range.");
        }
        if (service.endPeriod(period) == 97)
            raise("EMMTimerInvalidParam", "Resolution specified in uPeriod is out of range.");
    }

    void construct()
    {
        enabled = true;
        interval = 1000;
        if (!designing && interval != 0 && enabled)
            interval = start(interval);
    }

    void setEnabled(bool value)
    {
        if (!designing) {
            if (value && !enabled) {
                if (mutation == Mutation::EnableAfterFailedStart)
                    enabled = true;
                interval = start(interval);
            } else if (!value && enabled) {
                stop(interval);
            }
        }
        enabled = value;
    }

    void setInterval(Cardinal value)
    {
        if (designing || !enabled) {
            interval = value;
            return;
        }
        if (value == interval)
            return;
        stop(interval);
        interval = value;
        interval = start(value);
    }

    // Destruction passes through Enabled := False; a failure is reported, never raised.
    std::optional<Raised> destroy()
    {
        try {
            setEnabled(false);
        } catch (const ModelError &e) {
            return e.raised;
        }
        return std::nullopt;
    }
};

std::optional<Raised> raisedBy(const std::function<void()> &write)
{
    try {
        write();
    } catch (const platform::Exception &e) {
        return Raised{QString::fromLatin1(e.ClassName()), QString::fromStdString(e.Message())};
    } catch (const std::exception &e) {
        return Raised{QStringLiteral("std::exception"), QString::fromStdString(e.what())};
    }
    return std::nullopt;
}

std::optional<Raised> modelRaised(const std::function<void()> &write)
{
    try {
        write();
    } catch (const ModelError &e) {
        return e.raised;
    }
    return std::nullopt;
}

// Runs one sequence against the component and the model; the first difference, or nothing.
std::optional<QString> check(const Sequence &seq, Mutation mutation = Mutation::None)
{
    ScriptedTimerService service;
    platform::ScopedTimerService installed(service);
    service.setCaps(seq.capsMin, seq.capsMax);

    std::vector<std::optional<Raised>> reports;
    struct ReporterGuard {
        platform::ExceptionReporter previous;
        ~ReporterGuard() { platform::SetExceptionReporter(std::move(previous)); }
    } guard{platform::SetExceptionReporter([&](const std::exception &e, QObject *) {
        const auto *pe = dynamic_cast<const platform::Exception *>(&e);
        reports.push_back(Raised{QString::fromLatin1(pe ? pe->ClassName() : "std::exception"),
                                 QString::fromStdString(e.what())});
    })};

    Model model;
    model.designing = seq.designing;
    model.mutation = mutation;
    model.service.capsMin = seq.capsMin;
    model.service.capsMax = seq.capsMax;

    platform::TComponent owner(nullptr);
    owner.SetDesigning(seq.designing);

    auto inject = [&](const std::vector<Fault> &faults) {
        for (const Fault &f : faults) {
            service.script(f.op, f.result);
            model.service.script[f.op].push_back(f.result);
        }
    };

    // Compares everything observable after a step; returns the difference.
    auto compare = [&](const QString &where, const TMMTimer *timer,
                       const std::optional<Raised> &got,
                       const std::optional<Raised> &want) -> std::optional<QString> {
        QStringList diffs;
        if (got != want)
            diffs << QStringLiteral("raised %1, model %2").arg(describe(got), describe(want));
        const QStringList calls = service.takeCalls();
        if (calls != model.service.calls)
            diffs << QStringLiteral("calls [%1], model [%2]")
                         .arg(calls.join(", "), model.service.calls.join(", "));
        model.service.calls.clear();
        if (timer) {
            if (timer->Enabled() != model.enabled)
                diffs << QStringLiteral("Enabled %1, model %2")
                             .arg(timer->Enabled())
                             .arg(model.enabled);
            if (timer->Interval() != model.interval)
                diffs << QStringLiteral("Interval %1, model %2")
                             .arg(timer->Interval())
                             .arg(model.interval);
            if (TMMTimerProbe::timerId(*timer) != model.timerId)
                diffs << QStringLiteral("identifier %1, model %2")
                             .arg(TMMTimerProbe::timerId(*timer))
                             .arg(model.timerId);
        }
        if (service.raised() != model.service.raised)
            diffs << QStringLiteral("resolution raises differ");
        const QList<UINT> live = service.liveEvents();
        if (std::set<UINT>(live.begin(), live.end()) != model.service.live)
            diffs << QStringLiteral("live events differ");
        if (diffs.isEmpty())
            return std::nullopt;
        return QStringLiteral("after %1: %2").arg(where, diffs.join("; "));
    };

    inject(seq.constructionFaults);
    std::unique_ptr<TMMTimer> timer;
    const auto gotCtor = raisedBy([&] { timer = std::make_unique<TMMTimer>(&owner); });
    const auto wantCtor = modelRaised([&] { model.construct(); });
    if (auto diff = compare(QStringLiteral("construct"), timer.get(), gotCtor, wantCtor))
        return diff;
    if (!timer)
        return std::nullopt; // a failed construction leaves nothing to drive

    for (std::size_t i = 0; i < seq.steps.size(); ++i) {
        const Step &step = seq.steps[i];
        inject(step.faults);
        std::optional<Raised> got, want;
        if (step.kind == Step::WriteEnabled) {
            got = raisedBy([&] { timer->SetEnabled(step.value != 0); });
            want = modelRaised([&] { model.setEnabled(step.value != 0); });
        } else {
            got = raisedBy([&] { timer->SetInterval(step.value); });
            want = modelRaised([&] { model.setInterval(step.value); });
        }
        if (auto diff = compare(QStringLiteral("step %1").arg(i + 1), timer.get(), got, want))
            return diff;
    }

    reports.clear();
    timer.reset();
    const auto wantReport = model.destroy();
    const auto gotReport =
        reports.empty() ? std::optional<Raised>() : std::optional<Raised>(reports.front());
    if (reports.size() > 1)
        return QStringLiteral("destroy reported %1 errors").arg(reports.size());
    if (auto diff = compare(QStringLiteral("destroy"), nullptr, gotReport, wantReport))
        return diff;
    return std::nullopt;
}

class Generator {
public:
    explicit Generator(quint64 seed)
        : m_rng(seed)
    {
    }

    Sequence sequence(int steps)
    {
        Sequence s;
        s.designing = chance(0.05);
        static const std::pair<UINT, UINT> caps[] = {{1, 1000000}, {1, 1000}, {5, 500},
                                                     {10, kMax},   {100, 50}, {1, 1}};
        const auto &c = caps[pick(std::size(caps))];
        s.capsMin = c.first;
        s.capsMax = c.second;
        s.constructionFaults = faults(0.05);
        for (int i = 0; i < steps; ++i) {
            Step step;
            if (chance(0.4)) {
                step.kind = Step::WriteEnabled;
                step.value = chance(0.5) ? 1 : 0;
            } else {
                step.kind = Step::WriteInterval;
                step.value = interval(s);
            }
            step.faults = faults(0.25);
            s.steps.push_back(std::move(step));
        }
        return s;
    }

private:
    bool chance(double p) { return std::bernoulli_distribution(p)(m_rng); }
    std::size_t pick(std::size_t n)
    {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(m_rng);
    }

    // 0, 1, the clamp bounds and their neighbours, ordinary and huge values.
    Cardinal interval(const Sequence &s)
    {
        switch (pick(10)) {
        case 0:
            return 0;
        case 1:
            return 1;
        case 2:
            return s.capsMin;
        case 3:
            return s.capsMin - 1;
        case 4:
            return s.capsMax;
        case 5:
            return s.capsMax + 1; // wraps to 0 for the largest bound
        case 6:
            return kMax;
        case 7:
            return 0x80000000u;
        default:
            return std::uniform_int_distribution<Cardinal>(2, 2000)(m_rng);
        }
    }

    // Results outside the named ones are mixed in: the rules say how each is taken.
    std::vector<Fault> faults(double p)
    {
        std::vector<Fault> out;
        while (chance(out.empty() ? p : 0.3)) {
            static const Fault table[] = {
                {ScriptedTimerService::GetDevCaps, 1},    {ScriptedTimerService::GetDevCaps, 97},
                {ScriptedTimerService::GetDevCaps, kMax}, {ScriptedTimerService::BeginPeriod, 97},
                {ScriptedTimerService::BeginPeriod, 11},  {ScriptedTimerService::BeginPeriod, kMax},
                {ScriptedTimerService::EndPeriod, 97},    {ScriptedTimerService::EndPeriod, 5},
                {ScriptedTimerService::SetEvent, 0},      {ScriptedTimerService::KillEvent, 11},
                {ScriptedTimerService::KillEvent, 97},    {ScriptedTimerService::KillEvent, 5},
                {ScriptedTimerService::KillEvent, 0},
            };
            out.push_back(table[pick(std::size(table))]);
        }
        return out;
    }

    std::mt19937_64 m_rng;
};

// Greedy shrinking: drop chunks of steps, then single steps and faults, then simplify values,
// keeping every change after which the sequence still fails.
Sequence shrink(Sequence seq, Mutation mutation)
{
    auto fails = [&](const Sequence &s) {
        return check(s, mutation).has_value();
    };
    bool progress = true;
    while (progress) {
        progress = false;
        for (std::size_t chunk = std::max<std::size_t>(seq.steps.size() / 2, 1); chunk >= 1;
             chunk /= 2) {
            for (std::size_t at = 0; at + chunk <= seq.steps.size();) {
                Sequence trial = seq;
                trial.steps.erase(trial.steps.begin() + at, trial.steps.begin() + at + chunk);
                if (fails(trial)) {
                    seq = std::move(trial);
                    progress = true;
                } else {
                    at += chunk;
                }
            }
            if (chunk == 1)
                break;
        }
        auto dropFaults = [&](auto access) {
            for (std::size_t i = 0; i < access(seq).size();) {
                Sequence trial = seq;
                access(trial).erase(access(trial).begin() + i);
                if (fails(trial)) {
                    seq = std::move(trial);
                    progress = true;
                } else {
                    ++i;
                }
            }
        };
        dropFaults([](Sequence &s) -> std::vector<Fault> & { return s.constructionFaults; });
        for (std::size_t k = 0; k < seq.steps.size(); ++k)
            dropFaults([k](Sequence &s) -> std::vector<Fault> & { return s.steps[k].faults; });
        for (std::size_t k = 0; k < seq.steps.size(); ++k) {
            if (seq.steps[k].kind != Step::WriteInterval)
                continue;
            for (Cardinal simpler : {0u, 1u, 2u, 1000u}) {
                if (seq.steps[k].value == simpler)
                    break;
                Sequence trial = seq;
                trial.steps[k].value = simpler;
                if (fails(trial)) {
                    seq = std::move(trial);
                    progress = true;
                    break;
                }
            }
        }
    }
    return seq;
}

quint64 envNumber(const char *name, quint64 fallback)
{
    bool ok = false;
    const quint64 value = qEnvironmentVariable(name).toULongLong(&ok, 0);
    return ok ? value : fallback;
}

struct Failure {
    quint64 seed;
    Sequence shortest;
    QString difference;
};

// Runs `runs` sequences from consecutive seeds; the first failure, shrunk.
std::optional<Failure> explore(quint64 firstSeed, int runs, int steps, Mutation mutation)
{
    for (int i = 0; i < runs; ++i) {
        const quint64 seed = firstSeed + static_cast<quint64>(i);
        const Sequence seq = Generator(seed).sequence(steps);
        if (check(seq, mutation)) {
            Sequence shortest = shrink(seq, mutation);
            return Failure{seed, shortest, *check(shortest, mutation)};
        }
    }
    return std::nullopt;
}

} // namespace

class TestMMTimerModel : public QObject {
    Q_OBJECT

private slots:
    void componentFollowsTheModel()
    {
        const quint64 seed = envNumber("MMTIMER_MODEL_SEED", 20261215);
        const int runs = static_cast<int>(envNumber("MMTIMER_MODEL_RUNS", 3000));
        const auto failure = explore(seed, runs, 40, Mutation::None);
        if (failure) {
            qWarning().noquote() << QStringLiteral(
                                        "seed %1 fails (rerun with MMTIMER_MODEL_SEED=%1 "
                                        "MMTIMER_MODEL_RUNS=1); shortest failing sequence:\n%2%3")
                                        .arg(failure->seed)
                                        .arg(describe(failure->shortest), failure->difference);
        }
        QVERIFY(!failure);
    }

    // The comparison must notice a model that breaks one rule, and shrink what shows it to a
    // handful of writes; otherwise a passing run above would prove nothing.
    void comparisonCatchesABrokenRule_data()
    {
        QTest::addColumn<int>("mutation");
        QTest::newRow("no timeEndPeriod after a refused raise")
            << static_cast<int>(Mutation::NoEndPeriodOnNoCanDo);
        QTest::newRow("identifier cleared by a stop") << static_cast<int>(Mutation::ClearIdOnStop);
        QTest::newRow("enabled although the start failed")
            << static_cast<int>(Mutation::EnableAfterFailedStart);
    }
    void comparisonCatchesABrokenRule()
    {
        QFETCH(int, mutation);
        const auto failure = explore(1, 3000, 40, static_cast<Mutation>(mutation));
        QVERIFY(failure);
        QVERIFY2(failure->shortest.steps.size() <= 4, qPrintable(describe(failure->shortest)));
    }

    // Sequences replay exactly: the same seed gives the same writes.
    void seedsAreReproducible()
    {
        QCOMPARE(describe(Generator(7).sequence(30)), describe(Generator(7).sequence(30)));
        QVERIFY(describe(Generator(7).sequence(30)) != describe(Generator(8).sequence(30)));
    }
};

QTEST_GUILESS_MAIN(TestMMTimerModel)
#include "tst_mmtimer_model.moc"
