// The component against the scripted service: every failure of the service, the state rules of
// the writers, design state, construction and destruction.
#include "TestSupport.h"

#include <QRegularExpression>
#include <QTest>

#include <memory>
#include <thread>

using namespace platform;
using platform::testing::ScriptedTimerService;
using namespace mmtimer::testing;

namespace {

// Both texts are compared character by character with the message of the raised exception. The
// same out-of-range text is expected under two classes: EMMTimerNoCanDo when timeBeginPeriod
// returns 97, and EMMTimerInvalidParam when timeKillEvent or timeEndPeriod does.
const QString kOutOfRange = QStringLiteral("Resolution specified in uPeriod is out of range.");
const QString kNoSuchEvent = QStringLiteral("Specified timer event does not exist.");

// What the timer's identifier must be after a failed or finished write: the one it held before, or
// 0. Zero is expected only in the rows that make timeSetEvent return 0; a failure at an earlier
// step leaves the old identifier in place, even when its event is already dead.
enum class IdAfter { Kept, Zero };

// "devcaps=1 begin=97" queues those results for the next calls of each operation.
void applyScript(ScriptedTimerService &service, const QString &script)
{
    // The keys are the words used in the script columns of the test rows. A new operation needs an
    // entry here before a row can name it.
    static const QMap<QString, ScriptedTimerService::Op> ops{
        {"devcaps", ScriptedTimerService::GetDevCaps}, {"begin", ScriptedTimerService::BeginPeriod},
        {"end", ScriptedTimerService::EndPeriod},      {"setevent", ScriptedTimerService::SetEvent},
        {"kill", ScriptedTimerService::KillEvent},
    };
    // Empty parts are skipped, so an empty script queues nothing and extra spaces do no harm.
    for (const QString &item : script.split(' ', Qt::SkipEmptyParts)) {
        const QStringList parts = item.split('=');
        // Looking up an unknown key in a const QMap yields a default value instead of an error, so
        // a misspelt operation has to be caught before the lookup below. The macro returns from
        // this helper, not from the test that called it.
        QVERIFY2(parts.size() == 2 && ops.contains(parts[0]), qPrintable(item));
        service.script(ops[parts[0]], parts[1].toUInt());
    }
}

// "Enabled=1", "Enabled=0", "Interval=N" or "Lead=N" written to the timer.
void write(TMMTimer &timer, const QString &action)
{
    // The text after the equals sign is the value: "Interval=200" splits into "Interval" and "200"
    // and ends in SetInterval(200). For Enabled, only the text "1" means true.
    const QStringList parts = action.split('=');
    if (parts[0] == QLatin1String("Enabled"))
        timer.SetEnabled(parts[1] == QLatin1String("1"));
    else if (parts[0] == QLatin1String("Lead"))
        timer.SetLead(parts[1].toUInt());
    else
        timer.SetInterval(parts[1].toUInt());
}

// Runs write() and returns "Class: message" of what it raised, or an empty string.
QString raisedBy(const std::function<void()> &write)
{
    // Only platform exceptions are turned into text. Any other type passes through and fails the
    // test, so it can't be mistaken for an expected error. ClassName() gives the class of the
    // raised object, which lets a row tell EMMTimerNoCanDo from EMMTimerInvalidID although both
    // are caught by the same base.
    try {
        write();
    } catch (const Exception &e) {
        return QStringLiteral("%1: %2").arg(e.ClassName(), QString::fromStdString(e.Message()));
    }
    // An empty result means that nothing was raised, which is what rows with an empty exception
    // column expect.
    return {};
}

// Builds the expected text in the same format as raisedBy(), so the two formats must be changed
// together.
QString raised(const char *className, const QString &message)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(className), message);
}

// The identifier is known only once the timer has started, so the rows write {id} and the test
// fills it in. With identifier 7, "timeKillEvent({id})" becomes "timeKillEvent(7)"; entries
// without the placeholder stay as they are. The list is taken by value because the replacement
// edits it in place.
QStringList withId(QStringList calls, Cardinal id)
{
    calls.replaceInStrings(QStringLiteral("{id}"), QString::number(id));
    return calls;
}

} // namespace

// A column type of the test rows (Qt 5 asks for the declaration).
Q_DECLARE_METATYPE(IdAfter)

class TestMMTimerStates : public QObject {
    Q_OBJECT

private slots:
    // Qt Test pairs these by name: the function ending in _data fills the table, then the one
    // without the suffix runs once for each row, with its QFETCH calls reading the columns by
    // name.
    void failureTable_data();
    void failureTable();

    void startsAtConstruction();
    void sameValueWritesCallNothing_data();
    void sameValueWritesCallNothing();
    void intervalWhileStoppedTakesEffectAtNextStart();
    void clampsToServiceRange_data();
    void clampsToServiceRange();
    void intervalZeroWhileRunning();
    void enabledWhileIntervalZeroStartsNothing();
    void idleEnabledAfterFailedRestart_data();
    void idleEnabledAfterFailedRestart();
    void designStateCallsNothing();
    void constructorFailureTearsDown_data();
    void constructorFailureTearsDown();
    void destructorReportsStopFailure();
    void writesFromAnotherThreadAreIgnored();
};

// Each row starts from a timer at 100 ms, running (identifier {id}) or stopped after running,
// scripts the service, writes one property and checks what was raised, the calls made and
// what survived.
void TestMMTimerStates::failureTable_data()
{
    // The values of each row are streamed in the order in which the columns are added here, and
    // their types must match the column types exactly, hence the u suffixes on the numbers.
    QTest::addColumn<QString>("initial");
    // The largest period the service reports; the smallest is 1. Only the row with 150 makes this
    // limit matter, the others leave 100 and 200 unclamped.
    QTest::addColumn<uint>("capsMax");
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("exception");
    QTest::addColumn<QStringList>("calls");
    // A failed start leaves Enabled false, while a failed stop or restart leaves it true although
    // no event may be running any more.
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<uint>("interval");
    QTest::addColumn<IdAfter>("id");

    const char *invalidId = "EMMTimerInvalidID";
    const char *invalidParam = "EMMTimerInvalidParam";
    const QString devCaps = QStringLiteral("timeGetDevCaps");
    // The two calls of a stop, in order. Rows whose timeKillEvent fails list both as well: the
    // period raised at the start is ended whatever the kill returned.
    const QString stop100[] = {QStringLiteral("timeKillEvent({id})"),
                               QStringLiteral("timeEndPeriod(100)")};

    // Starts, from Enabled := True on a stopped timer.
    QTest::newRow("start: timeGetDevCaps fails")
        << "stopped" << 1000000u << "devcaps=1"
        << "Enabled=1" << raised(invalidId, "<timeGetDevCaps> Error !!") << QStringList{devCaps}
        << false << 100u << IdAfter::Kept;
    // The result 97 is the one failure of timeBeginPeriod that is still followed by timeEndPeriod.
    // The identifier is kept because timeSetEvent was not reached, so the timer still holds that
    // of the event stopped during set-up.
    QTest::newRow("start: timeBeginPeriod out of range")
        << "stopped" << 1000000u << "begin=97"
        << "Enabled=1" << raised("EMMTimerNoCanDo", kOutOfRange)
        << QStringList{devCaps, "timeBeginPeriod(100)", "timeEndPeriod(100)"} << false << 100u
        << IdAfter::Kept;
    // Any result other than success and 97 raises a different class and makes no timeEndPeriod
    // call, in contrast to the row above.
    QTest::newRow("start: timeBeginPeriod other failure")
        << "stopped" << 1000000u << "begin=5"
        << "Enabled=1" << raised(invalidId, "<timeBeginPeriod> Error !!")
        << QStringList{devCaps, "timeBeginPeriod(100)"} << false << 100u << IdAfter::Kept;
    // By now the period has been raised, so the failure must end it again before the exception
    // leaves. The 0 returned by timeSetEvent replaces the old identifier.
    QTest::newRow("start: timeSetEvent fails")
        << "stopped" << 1000000u << "setevent=0"
        << "Enabled=1" << raised(invalidId, "<timeSetEvent> Error !!")
        << QStringList{devCaps, "timeBeginPeriod(100)", "timeSetEvent(100,100,1)",
                       "timeEndPeriod(100)"}
        << false << 100u << IdAfter::Zero;

    // Restarts, from Interval := 200 (or 500) on a running timer: the stop succeeded.
    QTest::newRow("restart: timeGetDevCaps fails")
        << "running" << 1000000u << "devcaps=1"
        << "Interval=200" << raised(invalidId, "<timeGetDevCaps> Error !!")
        << QStringList{stop100[0], stop100[1], devCaps} << true << 200u << IdAfter::Kept;
    // With a maximum of 150, the requested 500 is clamped to 150 for both period calls, yet
    // Interval still reads 500 afterwards: the clamped value reaches the property only when a
    // start succeeds.
    QTest::newRow("restart: timeBeginPeriod out of range ends the clamped period")
        << "running" << 150u << "begin=97"
        << "Interval=500" << raised("EMMTimerNoCanDo", kOutOfRange)
        << QStringList{stop100[0], stop100[1], devCaps, "timeBeginPeriod(150)",
                       "timeEndPeriod(150)"}
        << true << 500u << IdAfter::Kept;
    // The old event is stopped and the new one never created, so the timer ends up enabled with
    // nothing running and Interval already at the new 200.
    QTest::newRow("restart: timeBeginPeriod other failure")
        << "running" << 1000000u << "begin=1"
        << "Interval=200" << raised(invalidId, "<timeBeginPeriod> Error !!")
        << QStringList{stop100[0], stop100[1], devCaps, "timeBeginPeriod(200)"} << true << 200u
        << IdAfter::Kept;
    // The 0 in place of the identifier matters later: a following stop has no event to kill and
    // succeeds, as idleEnabledAfterFailedRestart() checks.
    QTest::newRow("restart: timeSetEvent fails")
        << "running" << 1000000u << "setevent=0"
        << "Interval=200" << raised(invalidId, "<timeSetEvent> Error !!")
        << QStringList{stop100[0],
                       stop100[1],
                       devCaps,
                       "timeBeginPeriod(200)",
                       "timeSetEvent(200,200,1)",
                       "timeEndPeriod(200)"}
        << true << 200u << IdAfter::Zero;

    // Stops, from Enabled := False on a running timer.
    QTest::newRow("stop: timeKillEvent finds no event")
        << "running" << 1000000u << "kill=11 end=5"
        << "Enabled=0" << raised(invalidParam, kNoSuchEvent) << QStringList{stop100[0], stop100[1]}
        << true << 100u << IdAfter::Kept;
    // The class is the same as for a missing event; only the message tells the two results of
    // timeKillEvent apart.
    QTest::newRow("stop: timeKillEvent out of range")
        << "running" << 1000000u << "kill=97"
        << "Enabled=0" << raised(invalidParam, kOutOfRange) << QStringList{stop100[0], stop100[1]}
        << true << 100u << IdAfter::Kept;
    // The event is gone after the successful kill, but the failing timeEndPeriod makes the whole
    // stop count as failed, so Enabled stays true and the identifier is kept.
    QTest::newRow("stop: timeKillEvent succeeds, timeEndPeriod out of range")
        << "running" << 1000000u << "end=97"
        << "Enabled=0" << raised(invalidParam, kOutOfRange) << QStringList{stop100[0], stop100[1]}
        << true << 100u << IdAfter::Kept;
    // The 5 from timeKillEvent raises nothing, so the stop goes on to examine timeEndPeriod, whose
    // 97 does raise.
    QTest::newRow("stop: timeKillEvent other result, timeEndPeriod out of range")
        << "running" << 1000000u << "kill=5 end=97"
        << "Enabled=0" << raised(invalidParam, kOutOfRange) << QStringList{stop100[0], stop100[1]}
        << true << 100u << IdAfter::Kept;
    // Of the results of timeKillEvent scripted here, 11 and 97 raise and 5 does not, so the write
    // completes and Enabled becomes false.
    QTest::newRow("stop: timeKillEvent other result counts as stopped")
        << "running" << 1000000u << "kill=5"
        << "Enabled=0" << QString() << QStringList{stop100[0], stop100[1]} << false << 100u
        << IdAfter::Kept;
    // For timeEndPeriod, 97 raises while 5 passes unnoticed.
    QTest::newRow("stop: timeEndPeriod other result is not examined")
        << "running" << 1000000u << "end=5"
        << "Enabled=0" << QString() << QStringList{stop100[0], stop100[1]} << false << 100u
        << IdAfter::Kept;

    // The stop step of a restart fails: nothing is started and the old period stays.
    QTest::newRow("restart: timeKillEvent finds no event")
        << "running" << 1000000u << "kill=11"
        << "Interval=200" << raised(invalidParam, kNoSuchEvent)
        << QStringList{stop100[0], stop100[1]} << true << 100u << IdAfter::Kept;
    // Interval reads 100 and not 200 because the new period is stored only after the stop step has
    // passed; compare the restart rows that fail later, where it reads 200.
    QTest::newRow("restart: timeEndPeriod out of range")
        << "running" << 1000000u << "end=97"
        << "Interval=200" << raised(invalidParam, kOutOfRange)
        << QStringList{stop100[0], stop100[1]} << true << 100u << IdAfter::Kept;
}

// Brings a timer to the row's starting state, scripts the failure, performs one write, then
// compares the exception, the exact call list and the state left behind.
void TestMMTimerStates::failureTable()
{
    QFETCH(QString, initial);
    QFETCH(uint, capsMax);
    QFETCH(QString, script);
    QFETCH(QString, action);
    QFETCH(QString, exception);
    QFETCH(QStringList, calls);
    QFETCH(bool, enabled);
    QFETCH(uint, interval);
    QFETCH(IdAfter, id);

    // The order of these locals matters. They are destroyed in reverse, so the timer goes first,
    // while the scripted service is still installed to take its stop calls and the recorder is
    // still there to take its report.
    ScriptedTimerService service;
    service.setCaps(1, capsMax);
    ScopedTimerService scope(service);
    ReportRecorder reports; // the destructor may meet a dead identifier
    TMMTimer timer(nullptr);
    timer.SetInterval(100);
    // Stopping after a run, not before one, is what gives the stopped rows a nonzero identifier to
    // keep.
    if (initial == QLatin1String("stopped"))
        timer.SetEnabled(false);
    const Cardinal idBefore = TMMTimerProbe::timerId(timer);
    QVERIFY(idBefore != 0);
    // Drops the calls made by construction and set-up, so that the list compared below holds those
    // of the tested write alone.
    service.takeCalls();

    // Scripted results go to the next calls of each operation, so they are queued only now; any
    // earlier and the set-up would use them up.
    applyScript(service, script);
    QCOMPARE(raisedBy([&] { write(timer, action); }), exception);
    QCOMPARE(service.takeCalls(), withId(calls, idBefore));
    QCOMPARE(timer.Enabled(), enabled);
    QCOMPARE(timer.Interval(), Cardinal(interval));
    QCOMPARE(TMMTimerProbe::timerId(timer), id == IdAfter::Kept ? idBefore : 0u);
}

// Covers one untroubled life of the component: it starts by itself at the default of 1000 ms and
// its destructor undoes exactly what the start did.
void TestMMTimerStates::startsAtConstruction()
{
    ScriptedTimerService service;
    ScopedTimerService scope(service);
    // Held by pointer so that it can be destroyed while the service is still there to be
    // inspected.
    auto timer = std::make_unique<TMMTimer>(nullptr);

    QVERIFY(timer->Enabled());
    QCOMPARE(timer->Interval(), Cardinal(1000));
    const Cardinal id = TMMTimerProbe::timerId(*timer);
    QCOMPARE(service.takeCalls(),
             (QStringList{"timeGetDevCaps", "timeBeginPeriod(1000)", "timeSetEvent(1000,1000,1)"}));
    QCOMPARE(service.liveEvents(), QList<UINT>{id});
    // The callback is told which window to post to, and nothing of the component itself.
    QCOMPARE(service.userValues(), QList<DWORD_PTR>{TMMTimerProbe::window(*timer)});

    // Destroying a running timer has to stop it: the event is killed first, then the period ended
    // with the same 1000 it was raised with.
    timer.reset();
    QCOMPARE(service.takeCalls(), withId({"timeKillEvent({id})", "timeEndPeriod(1000)"}, id));
    // Checks that no raised period is left without its timeEndPeriod.
    QVERIFY(service.raised().empty());
}

void TestMMTimerStates::sameValueWritesCallNothing_data()
{
    QTest::addColumn<QString>("initial");
    QTest::addColumn<QString>("action");
    QTest::newRow("Enabled := True while running") << "running"
                                                   << "Enabled=1";
    QTest::newRow("Enabled := False while stopped") << "stopped"
                                                    << "Enabled=0";
    QTest::newRow("Interval := current while running") << "running"
                                                       << "Interval=100";
    QTest::newRow("Interval := current while stopped") << "stopped"
                                                       << "Interval=100";
}

// A write of the current value must not reach the service. Otherwise a repeated assignment would
// restart a running event and shift its next tick.
void TestMMTimerStates::sameValueWritesCallNothing()
{
    QFETCH(QString, initial);
    QFETCH(QString, action);
    ScriptedTimerService service;
    ScopedTimerService scope(service);
    TMMTimer timer(nullptr);
    timer.SetInterval(100);
    const bool running = initial == QLatin1String("running");
    timer.SetEnabled(running);
    const Cardinal id = TMMTimerProbe::timerId(timer);
    service.takeCalls();

    write(timer, action);
    QCOMPARE(service.calls(), QStringList());
    QCOMPARE(timer.Enabled(), running);
    QCOMPARE(timer.Interval(), Cardinal(100));
    // An unchanged identifier shows that the event was not silently replaced.
    QCOMPARE(TMMTimerProbe::timerId(timer), id);
}

// While the timer is stopped, the interval is only a stored number: zero, a huge value and an
// ordinary one are all taken without a service call, and the last one written, 250, is what the
// start uses.
void TestMMTimerStates::intervalWhileStoppedTakesEffectAtNextStart()
{
    ScriptedTimerService service;
    ScopedTimerService scope(service);
    TMMTimer timer(nullptr);
    timer.SetEnabled(false);
    service.takeCalls();

    timer.SetInterval(250);
    timer.SetInterval(0);
    timer.SetInterval(4294967295u); // stored as written: clamping happens at the start
    QCOMPARE(timer.Interval(), Cardinal(4294967295u));
    timer.SetInterval(250);
    QCOMPARE(service.calls(), QStringList());
    QCOMPARE(timer.Interval(), Cardinal(250));

    timer.SetEnabled(true);
    QCOMPARE(service.takeCalls(),
             (QStringList{"timeGetDevCaps", "timeBeginPeriod(250)", "timeSetEvent(250,250,1)"}));
    QVERIFY(timer.Enabled());
}

void TestMMTimerStates::clampsToServiceRange_data()
{
    QTest::addColumn<uint>("capsMin");
    QTest::addColumn<uint>("capsMax");
    QTest::addColumn<uint>("requested");
    // Expected both in the service calls and in Interval() after the start. The minimum is applied
    // first, then the maximum: with 5 to 500, 2 becomes 5 and 501 becomes 500. In the last row, 10
    // is first raised to 100 and then cut to 50.
    QTest::addColumn<uint>("effective");
    QTest::newRow("below the minimum") << 5u << 500u << 2u << 5u;
    QTest::newRow("one, below the minimum") << 5u << 500u << 1u << 5u;
    QTest::newRow("the minimum") << 5u << 500u << 5u << 5u;
    QTest::newRow("the maximum") << 5u << 500u << 500u << 500u;
    QTest::newRow("above the maximum") << 5u << 500u << 501u << 500u;
    // 4294967295 is the largest 32-bit value, so this row also shows that clamping doesn't wrap
    // around.
    QTest::newRow("largest Cardinal") << 1u << 1000000u << 4294967295u << 1000000u;
    QTest::newRow("one, in range") << 1u << 1000000u << 1u << 1u;
    // A service reporting min > max: the maximum is applied last and wins.
    QTest::newRow("inconsistent range") << 100u << 50u << 10u << 50u;
}

void TestMMTimerStates::clampsToServiceRange()
{
    QFETCH(uint, capsMin);
    QFETCH(uint, capsMax);
    QFETCH(uint, requested);
    QFETCH(uint, effective);
    ScriptedTimerService service;
    // Set before the timer exists, because construction already starts at 1000 ms. With a maximum
    // of 500 that start stores 500, so in the row requesting 500 a direct write would be a
    // same-value write and call nothing; going through 0 first makes every request a real change.
    service.setCaps(capsMin, capsMax);
    ScopedTimerService scope(service);
    TMMTimer timer(nullptr);
    timer.SetInterval(0); // Idle-enabled: the next write starts without a stop
    service.takeCalls();

    timer.SetInterval(requested);
    const QString e = QString::number(effective);
    QCOMPARE(service.takeCalls(), (QStringList{"timeGetDevCaps", "timeBeginPeriod(" + e + ")",
                                               "timeSetEvent(" + e + "," + e + ",1)"}));
    // After a successful start the property reads what the service was really given, not what was
    // requested.
    QCOMPARE(timer.Interval(), Cardinal(effective));
    timer.SetEnabled(false); // the raise is ended with the value it was made with
    QCOMPARE(service.takeCalls().last(), "timeEndPeriod(" + e + ")");
    QVERIFY(service.raised().empty());
}

// A period of 0 is a third state besides running and stopped: Enabled stays true but no event
// exists. The test enters it from a running timer, then leaves it once by a new period and once by
// Enabled := False.
void TestMMTimerStates::intervalZeroWhileRunning()
{
    ScriptedTimerService service;
    ScopedTimerService scope(service);
    TMMTimer timer(nullptr);
    timer.SetInterval(100);
    const Cardinal id = TMMTimerProbe::timerId(timer);
    service.takeCalls();

    timer.SetInterval(0);
    QCOMPARE(service.takeCalls(), withId({"timeKillEvent({id})", "timeEndPeriod(100)"}, id));
    QVERIFY(timer.Enabled());
    QCOMPARE(timer.Interval(), Cardinal(0));
    QVERIFY(service.liveEvents().isEmpty());

    // Idle-enabled with nothing to stop: Enabled := True starts nothing, a new period starts.
    timer.SetEnabled(true);
    QCOMPARE(service.takeCalls(), QStringList());
    // Only the start calls are expected, with no kill before them, since the zero write has
    // already stopped the old event.
    timer.SetInterval(50);
    QCOMPARE(service.takeCalls(),
             (QStringList{"timeGetDevCaps", "timeBeginPeriod(50)", "timeSetEvent(50,50,1)"}));

    timer.SetInterval(0);
    service.takeCalls();
    // Nothing is left to kill here, so disabling changes the property without a service call and
    // without an error.
    timer.SetEnabled(false);
    QCOMPARE(service.takeCalls(), QStringList());
    QVERIFY(!timer.Enabled());
    QVERIFY(service.raised().empty());
}

// Reaches the same state from the other side: the zero is stored while stopped, and enabling then
// has no period to start with.
void TestMMTimerStates::enabledWhileIntervalZeroStartsNothing()
{
    ScriptedTimerService service;
    ScopedTimerService scope(service);
    TMMTimer timer(nullptr);
    timer.SetEnabled(false);
    timer.SetInterval(0);
    service.takeCalls();

    timer.SetEnabled(true);
    QCOMPARE(service.takeCalls(), QStringList());
    QVERIFY(timer.Enabled());
    QCOMPARE(timer.Interval(), Cardinal(0));
}

// A failed write leaves the timer Idle-enabled. When the failure came after the event was
// killed, the identifier of the dead event is kept and every later stop trips over it.
void TestMMTimerStates::idleEnabledAfterFailedRestart_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("action");
    // False for the two timeSetEvent rows, where the returned 0 has overwritten the identifier;
    // true wherever the write failed before reaching that call.
    QTest::addColumn<bool>("deadIdKept");
    QTest::newRow("restart failed in timeGetDevCaps") << "devcaps=1"
                                                      << "Interval=200" << true;
    QTest::newRow("restart failed in timeBeginPeriod, out of range") << "begin=97"
                                                                     << "Interval=200" << true;
    QTest::newRow("restart failed in timeBeginPeriod") << "begin=5"
                                                       << "Interval=200" << true;
    // The service reports a failure here, but the event is no longer live afterwards, so the
    // identifier that the timer keeps is a dead one as well.
    QTest::newRow("stop failed after the kill") << "kill=97"
                                                << "Enabled=0" << true;
    QTest::newRow("restart failed in timeSetEvent") << "setevent=0"
                                                    << "Interval=200" << false;
    // A new lead restarts the event as a new interval does, and fails the same way.
    QTest::newRow("restart for a lead failed in timeBeginPeriod") << "begin=5"
                                                                  << "Lead=200" << true;
    QTest::newRow("restart for a lead failed in timeSetEvent") << "setevent=0"
                                                               << "Lead=200" << false;
}

// After provoking the failure, follows the two ways the state can go on: with identifier 0 the
// timer can be disabled normally, with a dead identifier each stop fails again.
void TestMMTimerStates::idleEnabledAfterFailedRestart()
{
    QFETCH(QString, script);
    QFETCH(QString, action);
    QFETCH(bool, deadIdKept);
    ScriptedTimerService service;
    ScopedTimerService scope(service);
    ReportRecorder reports; // the destructor meets the dead identifier too
    TMMTimer timer(nullptr);
    timer.SetInterval(100);
    const Cardinal id = TMMTimerProbe::timerId(timer);
    applyScript(service, script);
    // Asks only that something was raised; failureTable() compares the exact texts.
    QVERIFY(!raisedBy([&] { write(timer, action); }).isEmpty());
    QVERIFY(timer.Enabled());
    QVERIFY(service.liveEvents().isEmpty());
    // Depends on the row: 200 after a failed restart for the interval, 100 after the failed stop
    // or a failed lead restart. It is read here because a later stop passes the stored interval to
    // timeEndPeriod.
    const Cardinal interval = timer.Interval();
    service.takeCalls();

    if (!deadIdKept) {
        QCOMPARE(TMMTimerProbe::timerId(timer), 0u);
        timer.SetEnabled(false);
        QCOMPARE(service.takeCalls(), QStringList());
        QVERIFY(!timer.Enabled());
        return;
    }

    QCOMPARE(TMMTimerProbe::timerId(timer), id);
    // No further failure is scripted: the service itself finds no live event under the old
    // identifier, and timeEndPeriod is still called after the failed kill.
    const QStringList deadStop =
        withId({"timeKillEvent({id})", "timeEndPeriod(" + QString::number(interval) + ")"}, id);
    const QString noSuchEvent = raised("EMMTimerInvalidParam", kNoSuchEvent);

    QCOMPARE(raisedBy([&] { timer.SetEnabled(false); }), noSuchEvent);
    QCOMPARE(service.takeCalls(), deadStop);
    QVERIFY(timer.Enabled());

    // Adding 1 makes this a real change, as writing the current value would return without trying
    // to stop. The attempt fails in its stop step, so the new value is not stored.
    QCOMPARE(raisedBy([&] { timer.SetInterval(interval + 1); }), noSuchEvent);
    QCOMPARE(service.takeCalls(), deadStop);
    QCOMPARE(timer.Interval(), interval);
    QCOMPARE(TMMTimerProbe::timerId(timer), id);
}

// In design state the properties only store what is written. The writes below would start, stop
// and restart a running timer, and none of them may reach the service.
void TestMMTimerStates::designStateCallsNothing()
{
    ScriptedTimerService service;
    ScopedTimerService scope(service);
    TComponent form(nullptr);
    // Must come before the timer is created: the constructor itself starts the event unless it
    // finds its owner in design state.
    form.SetDesigning(true);

    auto *timer = new TMMTimer(&form);
    QVERIFY(timer->IsDesigning());
    QVERIFY(timer->Enabled());
    QCOMPARE(timer->Interval(), Cardinal(1000));
    timer->SetInterval(5);
    timer->SetEnabled(false);
    timer->SetEnabled(true);
    timer->SetInterval(0);
    timer->SetInterval(7);
    QCOMPARE(timer->Interval(), Cardinal(7));
    QVERIFY(timer->Enabled());
    // Deleted before the final check so that the destructor is covered too. The call list has not
    // been emptied since the service was made, so it also covers the constructor.
    delete timer;
    QCOMPARE(service.calls(), QStringList());
}

// The failures of a start, met in the constructor. The calls match those of the start rows in
// failureTable(), but with the default period of 1000.
void TestMMTimerStates::constructorFailureTearsDown_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("exception");
    QTest::addColumn<QStringList>("calls");
    const QString devCaps = QStringLiteral("timeGetDevCaps");
    QTest::newRow("timeGetDevCaps fails")
        << "devcaps=1" << raised("EMMTimerInvalidID", "<timeGetDevCaps> Error !!")
        << QStringList{devCaps};
    QTest::newRow("timeBeginPeriod out of range")
        << "begin=97" << raised("EMMTimerNoCanDo", kOutOfRange)
        << QStringList{devCaps, "timeBeginPeriod(1000)", "timeEndPeriod(1000)"};
    QTest::newRow("timeBeginPeriod other failure")
        << "begin=5" << raised("EMMTimerInvalidID", "<timeBeginPeriod> Error !!")
        << QStringList{devCaps, "timeBeginPeriod(1000)"};
    QTest::newRow("timeSetEvent fails")
        << "setevent=0" << raised("EMMTimerInvalidID", "<timeSetEvent> Error !!")
        << QStringList{devCaps, "timeBeginPeriod(1000)", "timeSetEvent(1000,1000,1)",
                       "timeEndPeriod(1000)"};
}

void TestMMTimerStates::constructorFailureTearsDown()
{
    QFETCH(QString, script);
    QFETCH(QString, exception);
    QFETCH(QStringList, calls);
    ScriptedTimerService service;
    ScopedTimerService scope(service);
    // Queued before the timer is made, since the constructor is the call under test.
    applyScript(service, script);
    QObject owner;

    // The failed timer's window handle lies between two windows made around it.
    const HWND before = AllocateHWnd([](TMessage &) {});
    QCOMPARE(raisedBy([&] { new TMMTimer(&owner); }), exception);
    const HWND after = AllocateHWnd([](TMessage &) {});
    DeallocateHWnd(before);
    DeallocateHWnd(after);

    // An exception leaving the constructor also unwinds the QObject base, which must take the
    // half-built timer off its owner's list; a leftover child would be deleted a second time by
    // the owner.
    QVERIFY(owner.children().isEmpty());
    QCOMPARE(service.calls(), calls);
    QVERIFY(service.raised().empty());
    // Posting to a destroyed window is refused. The two marker windows are themselves gone by now
    // and lie outside the tested range.
    for (HWND h = before + 1; h < after; ++h)
        QVERIFY(!PostMessageA(h, WM_MMTIMER, 0, 0));
    // The value given to timeSetEvent is the timer's window handle, so finding it between the
    // markers confirms that the handles just probed include the failed timer's own.
    for (DWORD_PTR user : service.userValues())
        QVERIFY(user > before && user < after);
    QCOMPARE(PostedMessageCount(), 0);
}

// A destructor must not let an exception out, so a failing stop is reported instead, and the
// teardown still has to finish.
void TestMMTimerStates::destructorReportsStopFailure()
{
    ScriptedTimerService service;
    ScopedTimerService scope(service);
    ReportRecorder reports;
    QObject owner;
    auto *timer = new TMMTimer(&owner);
    const HWND window = TMMTimerProbe::window(*timer);
    // Makes the restart fail after the kill, which leaves the timer enabled with the identifier of
    // an event that no longer exists.
    service.script(ScriptedTimerService::GetDevCaps, 1);
    QVERIFY(!raisedBy([&] { timer->SetInterval(200); }).isEmpty()); // keeps a dead identifier
    service.takeCalls();

    delete timer; // must not throw
    QCOMPARE(reports.reports.size(), 1);
    QCOMPARE(reports.reports[0].className, QStringLiteral("EMMTimerInvalidParam"));
    QCOMPARE(reports.reports[0].message, kNoSuchEvent);
    // Compared as plain addresses, because the timer has been destroyed and nothing may be read
    // through either pointer.
    QCOMPARE(static_cast<void *>(reports.reports[0].sender), static_cast<void *>(timer));
    QCOMPARE(service.calls().size(), 2); // the failed kill and its timeEndPeriod
    // The window must be released even though the stop before it failed.
    QVERIFY(!PostMessageA(window, WM_MMTIMER, 0, 0));
    QVERIFY(owner.children().isEmpty());
}

void TestMMTimerStates::writesFromAnotherThreadAreIgnored()
{
    ScriptedTimerService service;
    ScopedTimerService scope(service);
    TMMTimer timer(nullptr);
    service.takeCalls();

    // As Qt's own warnings do, each names the method that was called.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^TMMTimer::SetInterval: .*thread"));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^TMMTimer::SetEnabled: .*thread"));
    // Both writes differ from the current state (1000 ms, enabled), so if either were accepted it
    // would show in the calls or the properties.
    std::thread other([&] {
        timer.SetInterval(5);
        timer.SetEnabled(false);
    });
    // The state is read only after the join, when the other thread can no longer touch the timer.
    other.join();
    QCOMPARE(service.calls(), QStringList());
    QVERIFY(timer.Enabled());
    QCOMPARE(timer.Interval(), Cardinal(1000));
}

// Runs the tests under a QCoreApplication, without a GUI. The include after it brings in the moc
// output, needed because the Q_OBJECT class is declared in a source file and not in a header.
QTEST_GUILESS_MAIN(TestMMTimerStates)
#include "tst_mmtimer_states.moc"
