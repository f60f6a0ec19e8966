// A program connects to every signal of each C++ face, by member pointer, from outside the
// shared libraries that define them. On Windows Qt finds such a signal only when the program
// declared the class imported from its DLL (include/mmtimer/Export.h); otherwise the member
// pointer is the program's import thunk and connect() fails with "signal not found". Built a
// second time without the marks, this test must fail on Windows (tst_exports_unmarked).
#include <mmtimer/MMTimer.h>
#include <mmtimer/Timer.h>

#include <QDeadlineTimer>
#include <QMetaMethod>
#include <QTest>

#include <chrono>

using namespace std::chrono_literals;

namespace {

// Runs the event loop until done() holds, bounded generously for a loaded machine. Not QTRY_*:
// its timeout argument warns as a narrowing conversion with Qt 6.8, and this test links nothing
// but the library, so not the suite's own wait either.
template <typename Predicate> bool waitFor(Predicate done)
{
    const QDeadlineTimer deadline(60000);
    while (!done() && !deadline.hasExpired())
        QTest::qWait(10);
    return done();
}

// Each signal found by its member pointer, with the name moc gave it, and connectable.
class SignalCheck {
public:
    explicit SignalCheck(const QObject &Sender)
        : m_sender(Sender)
    {
    }
    template <typename Signal> void check(Signal signal, const char *name)
    {
        const QMetaMethod method = QMetaMethod::fromSignal(signal);
        if (!method.isValid() || method.name() != name)
            m_failures << QStringLiteral("%1: not found by its member pointer").arg(name);
        const auto sender =
            static_cast<const typename QtPrivate::FunctionPointer<Signal>::Object *>(&m_sender);
        if (!QObject::connect(sender, signal, &m_receiver, [] {}))
            m_failures << QStringLiteral("%1: connect() failed").arg(name);
    }
    QStringList failures() const { return m_failures; }

private:
    const QObject &m_sender;
    QObject m_receiver;
    QStringList m_failures;
};

} // namespace

class TestExports : public QObject {
    Q_OBJECT

private slots:
    void timerSignals();
    void componentSignals();
    void ticksReachSlotsConnectedByMemberPointer();
};

void TestExports::timerSignals()
{
    mmtimer::Timer timer;
    SignalCheck check(timer);
    check.check(&mmtimer::Timer::timeout, "timeout");
    check.check(&mmtimer::Timer::ticksMissed, "ticksMissed");
    check.check(&mmtimer::Timer::missedTickPolicyChanged, "missedTickPolicyChanged");
    check.check(&mmtimer::Timer::burstLimitChanged, "burstLimitChanged");
    check.check(&mmtimer::Timer::dropToleranceChanged, "dropToleranceChanged");
    check.check(&mmtimer::Timer::statisticsEnabledChanged, "statisticsEnabledChanged");
    check.check(&mmtimer::Timer::resumed, "resumed");
    check.check(&mmtimer::Timer::clockChanged, "clockChanged");
    // Inherited from QObject, in Qt's own DLL: the control that the way of checking holds.
    check.check(&QObject::destroyed, "destroyed");
    QVERIFY2(check.failures().isEmpty(), qPrintable(check.failures().join(QStringLiteral("; "))));
}

void TestExports::componentSignals()
{
    QObject owner;
    TMMTimer timer(&owner);
    timer.SetEnabled(false);
    SignalCheck check(timer);
    check.check(&TMMTimer::EnabledChanged, "EnabledChanged");
    check.check(&TMMTimer::IntervalChanged, "IntervalChanged");
    check.check(&TMMTimer::LeadChanged, "LeadChanged");
    check.check(&TMMTimer::timeout, "timeout");
    check.check(&TMMTimer::resumed, "resumed");
    QVERIFY2(check.failures().isEmpty(), qPrintable(check.failures().join(QStringLiteral("; "))));
}

// The connections carry what the libraries emit: property changes and ticks of the real service.
void TestExports::ticksReachSlotsConnectedByMemberPointer()
{
    mmtimer::Timer timer;
    int timeouts = 0, policyChanges = 0;
    connect(&timer, &mmtimer::Timer::timeout, this, [&] { ++timeouts; });
    connect(&timer, &mmtimer::Timer::missedTickPolicyChanged, this, [&] { ++policyChanges; });
    timer.setMissedTickPolicy(mmtimer::Timer::MissedTickPolicy::Burst);
    QCOMPARE(policyChanges, 1);
    timer.start(10ms);
    QVERIFY(waitFor([&] { return timeouts >= 3; }));
    timer.stop();

    QObject owner;
    TMMTimer component(&owner);
    component.SetEnabled(false);
    int ticks = 0;
    platform::Cardinal changedTo = 0;
    connect(&component, &TMMTimer::IntervalChanged, this,
            [&](platform::Cardinal Interval) { changedTo = Interval; });
    connect(&component, &TMMTimer::timeout, this, [&] { ++ticks; });
    component.SetInterval(10);
    QCOMPARE(changedTo, 10u);
    component.SetEnabled(true);
    QVERIFY(waitFor([&] { return ticks >= 3; }));
    component.SetEnabled(false);
}

QTEST_GUILESS_MAIN(TestExports)
#include "tst_exports.moc"
