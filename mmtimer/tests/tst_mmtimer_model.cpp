// Seeded random sequences of property writes, with injected service failures, checked against
// properties of the timer's contract that hold whatever was written: which exceptions escape,
// when an event may run, what a write leaves behind and what a destroyed timer leaves behind.
// The exact calls and messages of each rule are pinned once, by the failure table in
// tst_mmtimer_states.cpp; nothing here restates them. Internal (test).
//
// Set MMTIMER_MODEL_SEED and MMTIMER_MODEL_RUNS to explore other sequences; a failure prints its
// seed and the shortest sequence that still fails.
#include <mmtimer/Application.h>
#include <mmtimer/MMTimer.h>
#include <platform/testing/ScriptedTimerService.h>

#include <QTest>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <type_traits>
#include <utility>
#include <vector>

using platform::Cardinal;
using platform::MMRESULT;
using platform::UINT;
using platform::testing::ScriptedTimerService;
using Op = ScriptedTimerService::Op;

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
    case ScriptedTimerService::ReanchorEvent:
        return QStringLiteral("timeReanchorEvent");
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

bool injects(const Sequence &s, Op op)
{
    auto has = [op](const std::vector<Fault> &faults) {
        return std::any_of(faults.begin(), faults.end(),
                           [op](const Fault &f) { return f.op == op; });
    };
    return has(s.constructionFaults) ||
           std::any_of(s.steps.begin(), s.steps.end(),
                       [&](const Step &step) { return has(step.faults); });
}

// What a write raised: one of the timer's three classes, or something else that escaped.
struct Raised {
    QString className;
    QString message;
    bool ours;
};

Raised classify(const std::exception &e)
{
    const QString message = QString::fromStdString(e.what());
    if (dynamic_cast<const EMMTimerInvalidID *>(&e))
        return {QStringLiteral("EMMTimerInvalidID"), message, true};
    if (dynamic_cast<const EMMTimerNoCanDo *>(&e))
        return {QStringLiteral("EMMTimerNoCanDo"), message, true};
    if (dynamic_cast<const EMMTimerInvalidParam *>(&e))
        return {QStringLiteral("EMMTimerInvalidParam"), message, true};
    const auto *other = dynamic_cast<const platform::Exception *>(&e);
    return {QString::fromLatin1(other ? other->ClassName() : "std::exception"), message, false};
}

std::optional<Raised> raisedBy(const std::function<void()> &write)
{
    try {
        write();
    } catch (const std::exception &e) {
        return classify(e);
    } catch (...) {
        return Raised{QStringLiteral("an unknown exception"), QString(), false};
    }
    return std::nullopt;
}

// Faults planted between the timer and the scripted service, to show that the properties catch
// a timer that breaks its contract: each loses or bends calls as a faulty timer would.
enum class Plant {
    None,
    EndLostAfterFailedKill, // skips timeEndPeriod when the kill failed: a raise leaks
    SecondKillLost,         // its second kill never reaches the service: an event runs on
    MaximumIgnored,         // clamps the period only to the minimum
};

class PlantingService final : public platform::TimerService {
public:
    PlantingService(ScriptedTimerService &service, Plant plant)
        : m_service(service)
        , m_plant(plant)
    {
    }

    MMRESULT timeGetDevCaps(platform::TIMECAPS *ptc, UINT cbtc) override
    {
        const MMRESULT result = m_service.timeGetDevCaps(ptc, cbtc);
        if (m_plant == Plant::MaximumIgnored && result == platform::TIMERR_NOERROR)
            ptc->wPeriodMax = kMax;
        return result;
    }
    MMRESULT timeBeginPeriod(UINT uPeriod) override { return m_service.timeBeginPeriod(uPeriod); }
    MMRESULT timeEndPeriod(UINT uPeriod) override
    {
        if (std::exchange(m_loseNextEnd, false))
            return platform::TIMERR_NOERROR;
        return m_service.timeEndPeriod(uPeriod);
    }
    UINT timeCreateEvent(const platform::EventRequest &request) override
    {
        return m_service.timeCreateEvent(request);
    }
    MMRESULT timeKillEvent(UINT uTimerID) override
    {
        if (m_plant == Plant::SecondKillLost && ++m_kills == 2)
            return platform::TIMERR_NOERROR;
        const MMRESULT result = m_service.timeKillEvent(uTimerID);
        m_loseNextEnd = m_plant == Plant::EndLostAfterFailedKill && result != 0;
        return result;
    }
    MMRESULT timeAdjustLead(UINT uTimerID, std::chrono::nanoseconds lead) override
    {
        return m_service.timeAdjustLead(uTimerID, lead);
    }
    MMRESULT timeReanchorEvent(UINT uTimerID, std::chrono::steady_clock::time_point firstDue) override
    {
        return m_service.timeReanchorEvent(uTimerID, firstDue);
    }
    std::chrono::steady_clock::time_point now() const override { return m_service.now(); }
    std::chrono::nanoseconds timeAsleep() const override { return m_service.timeAsleep(); }

private:
    ScriptedTimerService &m_service;
    Plant m_plant;
    bool m_loseNextEnd = false;
    int m_kills = 0;
};

// Runs one sequence and checks the properties after every step; the first one broken, or
// nothing.
//
// The scripted service ends an event at every kill, whatever result it was scripted to give,
// and counts raises per period, refusing to end one that is not raised. An injected
// timeEndPeriod failure keeps a raise the timer gave back, so the count of raises is compared
// only in sequences without one: with it a raise may leak for good (an unexamined result), and
// the rules' quirk that a stop after a failed restart ends a period the timer never raised may
// then take that leaked raise back.
std::optional<QString> check(const Sequence &seq, Plant plant = Plant::None)
{
    ScriptedTimerService service;
    service.setCaps(seq.capsMin, seq.capsMax);
    PlantingService planted(service, plant);
    platform::ScopedTimerService installed(planted);

    struct Report {
        Raised raised;
        QObject *sender;
    };
    QList<Report> reports;
    const platform::ScopedExceptionReporter reporter([&](const std::exception &e, QObject *sender) {
        reports.append({classify(e), sender});
    });

    platform::TComponent owner(nullptr);
    owner.SetDesigning(seq.designing);
    const bool raisesCounted = !injects(seq, ScriptedTimerService::EndPeriod);
    // The range the service reports; a service whose minimum lies above its maximum gets a
    // period between the two.
    const Cardinal lowest = std::min(seq.capsMin, seq.capsMax);
    const Cardinal highest = std::max(seq.capsMin, seq.capsMax);
    const bool rangeConsistent = seq.capsMin <= seq.capsMax;

    // What must hold after every step; the first broken property, or nothing.
    auto broken = [&](const TMMTimer *timer) -> std::optional<QString> {
        const QList<UINT> live = service.liveEvents();
        if (live.size() > 1)
            return QStringLiteral("%1 events run at once").arg(live.size());
        if (seq.designing && !service.calls().isEmpty())
            return QStringLiteral("a timer in design state called the service: %1")
                .arg(service.calls().join(", "));
        if (!reports.isEmpty())
            return QStringLiteral("a write went to the exception report");
        if (timer && !live.isEmpty()) {
            if (!timer->Enabled())
                return QStringLiteral("an event runs while Enabled is False");
            if (timer->Interval() == 0)
                return QStringLiteral("an event runs at Interval 0");
            if (timer->Interval() < lowest || timer->Interval() > highest)
                return QStringLiteral("an event runs at Interval %1, outside the service's range")
                    .arg(timer->Interval());
        }
        if (!timer && !live.isEmpty())
            return QStringLiteral("an event runs without a timer");
        if (raisesCounted) {
            // While running the timer holds one raise, of its period; otherwise none.
            std::map<UINT, int> held;
            if (!live.isEmpty())
                held[timer->Interval()] = 1;
            const std::map<UINT, int> raised = service.raised();
            if (raised != held) {
                QStringList periods;
                for (const auto &[period, count] : raised)
                    periods << QStringLiteral("%1 ms x%2").arg(period).arg(count);
                return QStringLiteral("raises held: [%1], with %2 events running")
                    .arg(periods.join(", "))
                    .arg(live.size());
            }
        }
        return std::nullopt;
    };
    auto escaped = [](const std::optional<Raised> &raised) -> std::optional<QString> {
        if (raised && !raised->ours)
            return QStringLiteral("%1 escaped: \"%2\"").arg(raised->className, raised->message);
        return std::nullopt;
    };
    auto inject = [&](const std::vector<Fault> &faults) {
        for (const Fault &f : faults)
            service.script(f.op, f.result);
    };
    auto at = [](const QString &where, std::optional<QString> what) {
        return what ? std::optional<QString>(QStringLiteral("after %1: %2").arg(where, *what))
                    : std::nullopt;
    };

    inject(seq.constructionFaults);
    std::unique_ptr<TMMTimer> timer;
    const auto constructed = raisedBy([&] { timer = std::make_unique<TMMTimer>(&owner); });
    if (auto what = escaped(constructed))
        return at(QStringLiteral("construct"), what);
    if (auto what = broken(timer.get()))
        return at(QStringLiteral("construct"), what);
    if (!timer)
        return std::nullopt; // a failed construction leaves nothing to drive

    for (std::size_t i = 0; i < seq.steps.size(); ++i) {
        const Step &step = seq.steps[i];
        const QString where = QStringLiteral("step %1").arg(i + 1);
        inject(step.faults);
        const bool enabledBefore = timer->Enabled();
        std::optional<Raised> raised;
        std::optional<QString> what;
        if (step.kind == Step::WriteEnabled) {
            const bool value = step.value != 0;
            raised = raisedBy([&] { timer->SetEnabled(value); });
            // A failed start leaves the timer disabled, a failed stop leaves it enabled.
            if (timer->Enabled() != (raised ? enabledBefore : value))
                what = QStringLiteral("Enabled is %1 after %2")
                           .arg(timer->Enabled())
                           .arg(raised ? QStringLiteral("a failed write")
                                       : QStringLiteral("a write that succeeded"));
        } else {
            raised = raisedBy([&] { timer->SetInterval(step.value); });
            if (timer->Enabled() != enabledBefore)
                what = QStringLiteral("an Interval write changed Enabled");
            // Read back as written, unless a running event needed it clamped into range.
            const bool running = !service.liveEvents().isEmpty();
            const bool inRange = rangeConsistent && step.value >= lowest && step.value <= highest;
            if (!raised && (!running || inRange) && timer->Interval() != step.value)
                what = QStringLiteral("Interval reads %1").arg(timer->Interval());
        }
        if (auto foreign = escaped(raised))
            what = foreign;
        if (!what)
            what = broken(timer.get());
        if (what)
            return at(where, what);
    }

    // Destruction never raises; a stop that fails goes to the report, once, from the timer.
    static_assert(std::is_nothrow_destructible_v<TMMTimer>);
    reports.clear();
    const TMMTimer *destroyed = timer.get();
    timer.reset();
    if (reports.size() > 1)
        return QStringLiteral("destruction reported %1 errors").arg(reports.size());
    if (!reports.isEmpty()) {
        if (auto what = escaped(reports.front().raised))
            return QStringLiteral("destruction reported: %1").arg(*what);
        if (reports.front().sender != destroyed)
            return QStringLiteral("destruction reported from another sender");
        reports.clear();
    }
    // No event outlives its timer, and every raise it made is ended.
    return at(QStringLiteral("destroy"), broken(nullptr));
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
        // Half the sequences refuse no timeEndPeriod, so the count of raises is checked in them.
        m_endFaults = chance(0.5);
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
                {ScriptedTimerService::SetEvent, 0},      {ScriptedTimerService::KillEvent, 11},
                {ScriptedTimerService::KillEvent, 97},    {ScriptedTimerService::KillEvent, 5},
                {ScriptedTimerService::KillEvent, 0},     {ScriptedTimerService::EndPeriod, 97},
                {ScriptedTimerService::EndPeriod, 5}, // the last two: timeEndPeriod's
            };
            out.push_back(table[pick(std::size(table) - (m_endFaults ? 0 : 2))]);
        }
        return out;
    }

    std::mt19937_64 m_rng;
    bool m_endFaults = true;
};

// Greedy shrinking: drop chunks of steps, then single steps and faults, then simplify values,
// keeping every change after which the sequence still fails.
Sequence shrink(Sequence seq, Plant plant)
{
    auto fails = [&](const Sequence &s) {
        return check(s, plant).has_value();
    };
    bool progress = true;
    while (progress) {
        progress = false;
        for (std::ptrdiff_t chunk = std::max<std::ptrdiff_t>(std::ssize(seq.steps) / 2, 1);
             chunk >= 1; chunk /= 2) {
            for (std::ptrdiff_t at = 0; at + chunk <= std::ssize(seq.steps);) {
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
            for (std::ptrdiff_t i = 0; i < std::ssize(access(seq));) {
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
    QString broken;
};

// Runs `runs` sequences from consecutive seeds; the first failure, shrunk.
std::optional<Failure> explore(quint64 firstSeed, int runs, int steps, Plant plant)
{
    for (int i = 0; i < runs; ++i) {
        const quint64 seed = firstSeed + static_cast<quint64>(i);
        const Sequence seq = Generator(seed).sequence(steps);
        if (check(seq, plant)) {
            Sequence shortest = shrink(seq, plant);
            return Failure{seed, shortest, *check(shortest, plant)};
        }
    }
    return std::nullopt;
}

} // namespace

// A column type of the test rows (Qt 5 asks for the declaration).
Q_DECLARE_METATYPE(Plant)

class TestMMTimerProperties : public QObject {
    Q_OBJECT

private slots:
    void propertiesHold()
    {
        const quint64 seed = envNumber("MMTIMER_MODEL_SEED", 20261215);
        const int runs = static_cast<int>(envNumber("MMTIMER_MODEL_RUNS", 3000));
        const auto failure = explore(seed, runs, 40, Plant::None);
        if (failure) {
            qWarning().noquote() << QStringLiteral(
                                        "seed %1 fails (rerun with MMTIMER_MODEL_SEED=%1 "
                                        "MMTIMER_MODEL_RUNS=1); shortest failing sequence:\n%2%3")
                                        .arg(failure->seed)
                                        .arg(describe(failure->shortest), failure->broken);
        }
        QVERIFY(!failure);
    }

    // The properties must notice a timer that breaks its contract, and shrink what shows it to
    // a handful of writes; otherwise a passing run above would prove nothing.
    void plantedFaultsAreCaught_data()
    {
        QTest::addColumn<Plant>("plant");
        QTest::newRow("no timeEndPeriod after a failed kill") << Plant::EndLostAfterFailedKill;
        QTest::newRow("second kill lost") << Plant::SecondKillLost;
        QTest::newRow("maximum period not applied") << Plant::MaximumIgnored;
    }
    void plantedFaultsAreCaught()
    {
        QFETCH(Plant, plant);
        const auto failure = explore(1, 3000, 40, plant);
        QVERIFY(failure);
        QVERIFY2(failure->shortest.steps.size() <= 4,
                 qPrintable(describe(failure->shortest) + failure->broken));
    }

    // Sequences replay exactly: the same seed gives the same writes.
    void seedsAreReproducible()
    {
        QCOMPARE(describe(Generator(7).sequence(30)), describe(Generator(7).sequence(30)));
        QVERIFY(describe(Generator(7).sequence(30)) != describe(Generator(8).sequence(30)));
    }
};

QTEST_GUILESS_MAIN(TestMMTimerProperties)
#include "tst_mmtimer_model.moc"
