// Every public form of QTimer, as qtimer.h of Qt 6.4 and 5.15 declares it (and Qt 6.8's id()
// where the build has it), written once and compiled against both QTimer and mmtimer::Timer:
// each row is a small program that uses one form and says what it observed. A form that does not
// compile against mmtimer::Timer fails the build; one that compiles but behaves otherwise fails
// its row. The places where the two may differ are the ones Timer.h names, and no row depends on
// them.
#include <mmtimer/Timer.h>
// First, so that the row that uses QBasicTimer finds it where <QTimer> brings it in.
using SwappedBasicTimer = QBasicTimer;

#include "TestSupport.h"

#include <platform/testing/Worker.h>

#include <QPointer>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <thread>
#include <type_traits>

using namespace std::chrono_literals;
using mmtimer::testing::spin;
using mmtimer::testing::waitFor;
using platform::testing::Worker;

namespace {

using Form = std::function<QString()>;

// The Receiver stands in for any object a timer may call. Its slot can be named by address or by
// SLOT(), which needs Q_OBJECT, and its signal lets a row trigger a timer's slot through a
// connection.
class Receiver : public QObject {
    Q_OBJECT
public:
    // Public, because some rows count in a functor of their own and use the receiver only as
    // context, while others leave the counting to onTimeout().
    int calls = 0;
    bool onOwnThread = true;
signals:
    // Carries no argument, so it connects to the start() that takes none; a row emits it to start
    // a timer through a connection.
    void fire();
public slots:
    void onTimeout()
    {
        ++calls;
        onOwnThread = onOwnThread && QThread::currentThread() == thread();
    }
};

// Runs a one-shot form: arm starts it, with a receiver whose slot counts and a counter for
// functors. Says how often it was called, once the first call came and a while passed after.
template <typename Arm> QString oneShot(Arm arm)
{
    // The form under test uses either the receiver or the plain counter. Both start at zero, so
    // their sum is the number of calls whichever one it picked.
    Receiver receiver;
    int calls = 0;
    arm(receiver, calls);
    // The wait ends at the first call. If none comes, the row still returns a text, so the
    // comparison in forms() can show it beside the other timer's answer.
    if (!waitFor([&] { return calls + receiver.calls > 0; }))
        return QStringLiteral("never called");
    // The rows use delays of 10 ms or 0, so another 30 ms leaves room for a timer that wrongly
    // repeats to be counted, giving "called 3", say, instead of "called 1".
    spin(30ms);
    return QStringLiteral("called %1").arg(calls + receiver.calls);
}

// Says how a running timer reads: its interval and whether its remaining time is within
// (interval - elapsed, interval], elapsed being the time since before it started.
template <typename T> QString running(const T &timer, std::chrono::steady_clock::time_point before)
{
    // Rounded up, so a started millisecond counts as a whole one: 0.2 ms gives 1. Rounding down
    // would make the lower bound below too strict.
    const auto elapsed =
        std::chrono::ceil<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before)
            .count();
    const int left = timer.remainingTime();
    // The extra 1 covers time passing between reading the clock and reading the timer. With
    // interval 250 and elapsed 1, values from 248 to 250 are accepted. The count of milliseconds
    // is wider than int, so the subtraction also holds for an interval of INT_MAX.
    const bool within = left <= timer.interval() && left >= timer.interval() - elapsed - 1;
    // The remaining time itself differs from run to run, so it appears only when out of range;
    // otherwise the word "within" keeps the two texts comparable.
    return QStringLiteral("active %1, interval %2, remaining %3")
        .arg(timer.isActive())
        .arg(timer.interval())
        .arg(within ? "within" : QString::number(left));
}

// Counts the warnings given while it lives: the two classes word theirs differently, so a row says
// only how many came.
class Warnings {
public:
    Warnings()
    {
        s_count = 0;
        s_previous = qInstallMessageHandler(&Warnings::handle);
    }
    ~Warnings() { qInstallMessageHandler(s_previous); }
    Warnings(const Warnings &) = delete;
    Warnings &operator=(const Warnings &) = delete;
    int count() const { return s_count.load(); }

private:
    static void handle(QtMsgType type, const QMessageLogContext &, const QString &)
    {
        if (type == QtWarningMsg)
            ++s_count;
    }
    static inline QtMessageHandler s_previous = nullptr;
    static inline std::atomic<int> s_count{0};
};

// Whether the timer reads active, where QTimer's reading means something: Qt 6.8's QTimer reads
// a timer that could not start as inactive, older ones read it active (Timer.h's differences).
template <typename T> QString activeAsOf68(const T &timer)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
    return QStringLiteral(", active %1").arg(timer.isActive());
#else
    Q_UNUSED(timer)
    return QString();
#endif
}

// An object of a worker's thread whose slot counts, for the one-shots aimed at it.
class Counter : public QObject {
    Q_OBJECT
public:
    std::atomic<int> calls{0};
    std::atomic<bool> onOwnThread{true};
public slots:
    void hit()
    {
        onOwnThread = onOwnThread && QThread::currentThread() == thread();
        ++calls;
    }
};

// The Counter a functor aimed at another thread calls: read through an atomic, not a capture,
// since QTimer hands its functor over under Qt's locks, which ThreadSanitizer cannot see.
std::atomic<Counter *> s_target{nullptr};

// Arms a one-shot at a Counter of a worker's thread, then blocks this thread (no event loop)
// until it came or the bound passed. Says whether it came, on the worker's thread.
template <typename Arm> QString whileTheCallerBlocks(Arm arm)
{
    Worker worker;
    auto *counter = new Counter;
    counter->moveToThread(worker.thread());
    arm(counter);
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(mmtimer::testing::kWaitMs);
    while (counter->calls.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    const QString seen = QStringLiteral("called %1, there %2")
                             .arg(counter->calls.load())
                             .arg(counter->onOwnThread.load());
    worker.run([&] { delete counter; });
    return seen;
}

} // namespace

// Lets a Form travel through QVariant, which the columns and QFETCH rely on; Qt 5 needs the
// declaration, and it must stand outside any namespace.
Q_DECLARE_METATYPE(Form)

class TestTimerForms : public QObject {
    Q_OBJECT

private slots:
    // Qt Test finds this function by its _data suffix, calls it first, and then runs forms() once
    // for each row it added.
    void forms_data();
    void forms();
};

// FORM(name, body): a row whose body, a function of T returning a QString, is compiled once
// with T = QTimer and once with T = mmtimer::Timer.
#define FORM(name, ...)                                                                            \
    QTest::newRow(name) << Form([] {                                                               \
        using T = QTimer;                                                                          \
        __VA_ARGS__                                                                                \
    }) << Form([] {                                                                                \
        using T = mmtimer::Timer;                                                                  \
        __VA_ARGS__                                                                                \
    })

void TestTimerForms::forms_data()
{
    QTest::addColumn<Form>("onQTimer");
    QTest::addColumn<Form>("onTimer");

    // Construction, start and stop.
    FORM("T(parent)", {
        QObject parent;
        auto *timer = new T(&parent);
        return QString(timer->parent() == &parent ? "child" : "orphan");
    });
    FORM("T()", {
        T timer;
        return QStringLiteral("active %1, id %2, interval %3, single %4, remaining %5")
            .arg(timer.isActive())
            .arg(timer.timerId())
            .arg(timer.interval())
            .arg(timer.isSingleShot())
            .arg(timer.remainingTime());
    });
    FORM("start(int)", {
        T timer;
        timer.setTimerType(Qt::PreciseTimer); // a coarse QTimer may run 5 % short
        const auto before = std::chrono::steady_clock::now();
        timer.start(250);
        return running(timer, before);
    });
    FORM("start()", {
        T timer;
        timer.setTimerType(Qt::PreciseTimer); // a coarse QTimer may run 5 % short
        timer.setInterval(250);
        const auto before = std::chrono::steady_clock::now();
        timer.start();
        return running(timer, before);
    });
    FORM("start(std::chrono::milliseconds)", {
        T timer;
        timer.setTimerType(Qt::PreciseTimer); // a coarse QTimer may run 5 % short
        const auto before = std::chrono::steady_clock::now();
        timer.start(250ms);
        return running(timer, before);
    });
    FORM("start(std::chrono::hours)", {
        T timer;
        timer.setTimerType(Qt::PreciseTimer);
        const auto before = std::chrono::steady_clock::now();
        timer.start(1h);
        return running(timer, before);
    });
    FORM("start(INT_MAX)", {
        T timer;
        timer.setTimerType(Qt::PreciseTimer);
        const auto before = std::chrono::steady_clock::now();
        timer.start(std::numeric_limits<int>::max());
        return running(timer, before);
    });
    FORM("stop()", {
        T timer;
        timer.start(250);
        timer.stop();
        return QStringLiteral("active %1, id %2, remaining %3")
            .arg(timer.isActive())
            .arg(timer.timerId())
            .arg(timer.remainingTime());
    });
    FORM("timerId()", {
        T timer;
        const int before = timer.timerId();
        timer.start(250);
        return QStringLiteral("%1 then %2").arg(before).arg(timer.timerId() > 0);
    });
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
    FORM("id()", {
        T timer;
        const Qt::TimerId before = timer.id();
        timer.start(250);
        const bool valid = timer.id() != Qt::TimerId::Invalid;
        const bool asTimerId = timer.id() == Qt::TimerId(timer.timerId());
        timer.stop();
        return QStringLiteral("%1, then %2 %3, then %4")
            .arg(int(before))
            .arg(valid)
            .arg(asTimerId)
            .arg(int(timer.id()));
    });
#endif

    // The interval and its units.
    FORM("setInterval(int), interval()", {
        T timer;
        timer.setInterval(20 * 60 * 1000);
        return QString::number(timer.interval());
    });
    FORM("setInterval(std::chrono::milliseconds)", {
        T timer;
        timer.setInterval(1500ms);
        return QString::number(timer.interval());
    });
    FORM("setInterval(std::chrono::seconds)", {
        T timer;
        timer.setInterval(2s);
        return QString::number(timer.interval());
    });
    FORM("intervalAsDuration() is milliseconds", {
        T timer;
        timer.setInterval(16);
        static_assert(
            std::is_same_v<decltype(timer.intervalAsDuration()), std::chrono::milliseconds>);
        const std::chrono::milliseconds value = timer.intervalAsDuration();
        const auto count = timer.intervalAsDuration().count();
        return QStringLiteral("%1 %2").arg(value.count()).arg(count);
    });
    FORM("remainingTimeAsDuration() is milliseconds", {
        T timer;
        static_assert(
            std::is_same_v<decltype(timer.remainingTimeAsDuration()), std::chrono::milliseconds>);
        const std::chrono::milliseconds inactive = timer.remainingTimeAsDuration();
        timer.setTimerType(Qt::PreciseTimer);
        timer.start(1h);
        const auto left = timer.remainingTimeAsDuration();
        return QStringLiteral("%1, %2")
            .arg(inactive.count())
            .arg(left <= 1h && left > 59min ? "within" : QString::number(left.count()));
    });

    // Type and single shot.
    FORM("setTimerType(), timerType()", {
        T timer;
        timer.setTimerType(Qt::VeryCoarseTimer);
        const Qt::TimerType coarse = timer.timerType();
        timer.setTimerType(Qt::PreciseTimer);
        return QStringLiteral("%1 %2").arg(coarse).arg(timer.timerType());
    });
    FORM("setSingleShot(), isSingleShot()", {
        T timer;
        timer.setSingleShot(true);
        const bool once = timer.isSingleShot();
        timer.setSingleShot(false);
        return QStringLiteral("%1 %2").arg(once).arg(timer.isSingleShot());
    });
    FORM("a single-shot timer", {
        T timer;
        timer.setSingleShot(true);
        int calls = 0;
        QObject::connect(&timer, &T::timeout, [&] { ++calls; });
        timer.start(10);
        if (!waitFor([&] { return calls > 0; }))
            return QStringLiteral("never called");
        spin(30ms);
        return QStringLiteral("called %1, active %2").arg(calls).arg(timer.isActive());
    });

    // The properties, by name.
    FORM("properties", {
        T timer;
        timer.setProperty("interval", 40);
        timer.setProperty("singleShot", true);
        timer.setProperty("timerType", QVariant::fromValue(Qt::VeryCoarseTimer));
        const QString stopped = QStringLiteral("%1 %2 %3 %4 %5")
                                    .arg(timer.property("interval").toInt())
                                    .arg(timer.property("singleShot").toBool())
                                    .arg(timer.property("timerType").toInt())
                                    .arg(timer.property("active").toBool())
                                    .arg(timer.property("remainingTime").toInt());
        timer.setProperty("timerType", QVariant::fromValue(Qt::PreciseTimer));
        timer.start();
        const int left = timer.property("remainingTime").toInt();
        return QStringLiteral("%1; %2 %3")
            .arg(stopped)
            .arg(timer.property("active").toBool())
            .arg(left >= 0 && left <= 40);
    });

    // The slots and the signal, by name and by address.
    FORM("slots by name", {
        T timer;
        QMetaObject::invokeMethod(&timer, "start", Q_ARG(int, 250));
        const QString started = QStringLiteral("%1 %2").arg(timer.isActive()).arg(timer.interval());
        QMetaObject::invokeMethod(&timer, "stop");
        const bool stopped = !timer.isActive();
        QMetaObject::invokeMethod(&timer, "start");
        return QStringLiteral("%1, %2, %3").arg(started).arg(stopped).arg(timer.isActive());
    });
    FORM("slots by address", {
        T timer;
        Receiver source;
        QObject::connect(&source, &Receiver::fire, &timer, qOverload<>(&T::start));
        void (T::*setInterval)(int) = &T::setInterval;
        void (T::*stop)() = &T::stop;
        (timer.*setInterval)(300);
        emit source.fire();
        const bool started = timer.isActive();
        (timer.*stop)();
        const auto startMs = QOverload<int>::of(&T::start);
        (timer.*startMs)(400);
        return QStringLiteral("%1 %2 %3").arg(started).arg(timer.isActive()).arg(timer.interval());
    });
    FORM("timeout() by address", {
        T timer;
        Receiver receiver;
        QObject::connect(&timer, &T::timeout, &receiver, &Receiver::onTimeout);
        timer.start(10);
        return QString(waitFor([&] { return receiver.calls > 1; }) ? "calls" : "no calls");
    });
    FORM("timeout() by name", {
        T timer;
        Receiver receiver;
        QObject::connect(&timer, SIGNAL(timeout()), &receiver, SLOT(onTimeout()));
        timer.start(10);
        return QString(waitFor([&] { return receiver.calls > 1; }) ? "calls" : "no calls");
    });

    // callOnTimeout, as QObject::connect takes its arguments.
    FORM("callOnTimeout(functor)", {
        T timer;
        int calls = 0;
        const QMetaObject::Connection c = timer.callOnTimeout([&] { ++calls; });
        timer.start(10);
        return QStringLiteral("%1 %2").arg(bool(c)).arg(waitFor([&] { return calls > 1; }));
    });
    FORM("callOnTimeout(context, functor)", {
        T timer;
        Receiver receiver;
        timer.callOnTimeout(&receiver, [&] { ++receiver.calls; });
        timer.start(10);
        return QString::number(waitFor([&] { return receiver.calls > 1; }));
    });
    FORM("callOnTimeout(context, functor, type)", {
        T timer;
        Receiver receiver;
        timer.callOnTimeout(
            &receiver, [&] { ++receiver.calls; }, Qt::QueuedConnection);
        timer.start(10);
        return QString::number(waitFor([&] { return receiver.calls > 1; }));
    });
    FORM("callOnTimeout(receiver, member)", {
        T timer;
        Receiver receiver;
        timer.callOnTimeout(&receiver, &Receiver::onTimeout);
        timer.start(10);
        return QString::number(waitFor([&] { return receiver.calls > 1; }));
    });
    FORM("callOnTimeout(receiver, member, type)", {
        T timer;
        Receiver receiver;
        timer.callOnTimeout(&receiver, &Receiver::onTimeout, Qt::UniqueConnection);
        const QMetaObject::Connection again =
            timer.callOnTimeout(&receiver, &Receiver::onTimeout, Qt::UniqueConnection);
        timer.start(10);
        return QStringLiteral("%1 %2").arg(bool(again)).arg(waitFor([&] {
            return receiver.calls > 1;
        }));
    });

    // Every singleShot: to a functor, a functor of a context, a member, a SLOT(); by int and
    // by duration; with and without a timer type.
    FORM("singleShot(int, functor)", {
        return oneShot([](Receiver &, int &calls) { T::singleShot(10, [&calls] { ++calls; }); });
    });
    FORM("singleShot(ms, functor)", {
        return oneShot([](Receiver &, int &calls) { T::singleShot(10ms, [&calls] { ++calls; }); });
    });
    FORM("singleShot(int, type, functor)", {
        return oneShot([](Receiver &, int &calls) {
            T::singleShot(10, Qt::PreciseTimer, [&calls] { ++calls; });
        });
    });
    FORM("singleShot(ms, type, functor)", {
        return oneShot([](Receiver &, int &calls) {
            T::singleShot(10ms, Qt::CoarseTimer, [&calls] { ++calls; });
        });
    });
    FORM("singleShot(int, context, functor)", {
        return oneShot([](Receiver &r, int &) { T::singleShot(10, &r, [&r] { r.onTimeout(); }); });
    });
    FORM("singleShot(ms, context, functor)", {
        return oneShot(
            [](Receiver &r, int &) { T::singleShot(10ms, &r, [&r] { r.onTimeout(); }); });
    });
    FORM("singleShot(int, type, context, functor)", {
        return oneShot([](Receiver &r, int &) {
            T::singleShot(10, Qt::PreciseTimer, &r, [&r] { r.onTimeout(); });
        });
    });
    FORM("singleShot(ms, type, context, functor)", {
        return oneShot([](Receiver &r, int &) {
            T::singleShot(10ms, Qt::PreciseTimer, &r, [&r] { r.onTimeout(); });
        });
    });
    FORM("singleShot(int, receiver, member)", {
        return oneShot([](Receiver &r, int &) { T::singleShot(10, &r, &Receiver::onTimeout); });
    });
    FORM("singleShot(ms, receiver, member)", {
        return oneShot([](Receiver &r, int &) { T::singleShot(10ms, &r, &Receiver::onTimeout); });
    });
    FORM("singleShot(int, type, receiver, member)", {
        return oneShot([](Receiver &r, int &) {
            T::singleShot(10, Qt::PreciseTimer, &r, &Receiver::onTimeout);
        });
    });
    FORM("singleShot(ms, type, receiver, member)", {
        return oneShot([](Receiver &r, int &) {
            T::singleShot(10ms, Qt::VeryCoarseTimer, &r, &Receiver::onTimeout);
        });
    });
    FORM("singleShot(int, receiver, SLOT())",
         { return oneShot([](Receiver &r, int &) { T::singleShot(10, &r, SLOT(onTimeout())); }); });
    FORM("singleShot(ms, receiver, SLOT())", {
        return oneShot([](Receiver &r, int &) { T::singleShot(10ms, &r, SLOT(onTimeout())); });
    });
    FORM("singleShot(int, type, receiver, SLOT())", {
        return oneShot(
            [](Receiver &r, int &) { T::singleShot(10, Qt::PreciseTimer, &r, SLOT(onTimeout())); });
    });
    FORM("singleShot(ms, type, receiver, SLOT())", {
        return oneShot([](Receiver &r, int &) {
            T::singleShot(10ms, Qt::PreciseTimer, &r, SLOT(onTimeout()));
        });
    });
    FORM("singleShot(ms, object, SLOT(deleteLater()))", {
        QPointer<QObject> object = new QObject;
        T::singleShot(10ms, object.data(), SLOT(deleteLater()));
        return QString(waitFor([&] { return object.isNull(); }) ? "deleted" : "alive");
    });
    FORM("singleShot(0, functor)", {
        return oneShot([](Receiver &, int &calls) { T::singleShot(0, [&calls] { ++calls; }); });
    });
    FORM("singleShot(int, nullptr, SLOT())", {
        T::singleShot(10, nullptr, SLOT(onTimeout()));
        return QStringLiteral("nothing");
    });
    // A one-shot aimed at an object of another thread lives there: it comes while the caller
    // blocks, and after the caller's thread has ended.
    FORM("singleShot(int, context, functor) while the caller blocks", {
        return whileTheCallerBlocks([](Counter *counter) {
            s_target = counter;
            T::singleShot(10, counter, [] { s_target.load()->hit(); });
        });
    });
    FORM("singleShot(int, receiver, member) while the caller blocks", {
        return whileTheCallerBlocks(
            [](Counter *counter) { T::singleShot(10, counter, &Counter::hit); });
    });
    FORM("singleShot(ms, context, functor) from a thread that then ends", {
        Worker worker;
        auto *counter = new Counter;
        counter->moveToThread(worker.thread());
        Worker caller;
        s_target = counter;
        caller.run([counter] { T::singleShot(10ms, counter, [] { s_target.load()->hit(); }); });
        caller.stop();
        const bool called = waitFor([&] { return counter->calls.load() > 0; });
        spin(30ms);
        const QString seen = QStringLiteral("called %1 (%2), there %3")
                                 .arg(called)
                                 .arg(counter->calls.load())
                                 .arg(counter->onOwnThread.load());
        worker.run([&] { delete counter; });
        return seen;
    });
    FORM("singleShot(int, functor) runs on the calling thread", {
        bool here = false;
        const QThread *caller = QThread::currentThread();
        T::singleShot(10, [&] { here = QThread::currentThread() == caller; });
        return QString::number(waitFor([&] { return here; }));
    });

    // A negative interval: kept, a warning at the start, and no timeout.
    FORM("setInterval(-5), start()", {
        T timer;
        int calls = 0;
        QObject::connect(&timer, &T::timeout, [&] { ++calls; });
        timer.setInterval(-5);
        const int interval = timer.interval();
        int warned = 0;
        {
            const Warnings warnings;
            timer.start();
            warned = warnings.count();
        }
        spin(30ms);
        return QStringLiteral("interval %1, warnings %2, called %3%4")
            .arg(interval)
            .arg(warned)
            .arg(calls)
            .arg(activeAsOf68(timer));
    });
    FORM("start(-5) while active", {
        T timer;
        int calls = 0;
        QObject::connect(&timer, &T::timeout, [&] { ++calls; });
        timer.start(250);
        int warned = 0;
        {
            const Warnings warnings;
            timer.start(-5);
            warned = warnings.count();
        }
        spin(30ms);
        return QStringLiteral("interval %1, warnings %2, called %3%4")
            .arg(timer.interval())
            .arg(warned)
            .arg(calls)
            .arg(activeAsOf68(timer));
    });
    FORM("singleShot(-5, functor)", {
        int calls = 0;
        int warned = 0;
        {
            const Warnings warnings;
            T::singleShot(-5, [&calls] { ++calls; });
            warned = warnings.count();
        }
        spin(30ms);
        return QStringLiteral("warnings %1, called %2").arg(warned).arg(calls);
    });

    // What <QTimer> brings in besides QTimer.
    FORM("QBasicTimer", {
        T owner;
        SwappedBasicTimer basic;
        basic.start(250, &owner);
        return QString::number(basic.isActive());
    });

#if MMTIMER_HAS_BINDABLE
    // Qt 6's bindable properties.
    FORM("bindableInterval()", {
        T timer;
        QProperty<int> source(20);
        timer.bindableInterval().setBinding([&] { return source.value(); });
        source = 30;
        const int bound = timer.interval();
        timer.setInterval(40);
        source = 50;
        return QStringLiteral("%1 %2").arg(bound).arg(timer.interval());
    });
    FORM("bindableSingleShot()", {
        T timer;
        QProperty<bool> source(true);
        timer.bindableSingleShot().setBinding([&] { return source.value(); });
        const bool once = timer.isSingleShot();
        source = false;
        return QStringLiteral("%1 %2").arg(once).arg(timer.isSingleShot());
    });
    FORM("bindableTimerType()", {
        T timer;
        QProperty<Qt::TimerType> source(Qt::VeryCoarseTimer);
        timer.bindableTimerType().setBinding([&] { return source.value(); });
        const Qt::TimerType bound = timer.timerType();
        source = Qt::PreciseTimer;
        return QStringLiteral("%1 %2").arg(bound).arg(timer.timerType());
    });
    FORM("bindableActive()", {
        T timer;
        QProperty<bool> active;
        active.setBinding(timer.bindableActive().makeBinding());
        const bool before = active.value();
        timer.start(250);
        return QStringLiteral("%1 %2").arg(before).arg(active.value());
    });
    FORM("a binding that calls isActive()", {
        T timer;
        QProperty<bool> active;
        active.setBinding([&] { return timer.isActive(); });
        const bool before = active.value();
        timer.start(250);
        const bool started = active.value();
        timer.stop();
        return QStringLiteral("%1 %2 %3").arg(before).arg(started).arg(active.value());
    });
#endif
}

#undef FORM

#if defined(__SANITIZE_THREAD__)
#define MMTIMER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define MMTIMER_TSAN 1
#endif
#endif

void TestTimerForms::forms()
{
#ifdef MMTIMER_TSAN
    // QTimer hands a one-shot's slot to another thread under Qt's locks, which ThreadSanitizer
    // cannot see in a Qt built without it; tst_timer checks ours across threads there.
    const QByteArray tag(QTest::currentDataTag());
    if (tag.endsWith("while the caller blocks") || tag.endsWith("from a thread that then ends"))
        QSKIP("QTimer's cross-thread hand-over is invisible to ThreadSanitizer");
#endif
    QFETCH(Form, onQTimer);
    QFETCH(Form, onTimer);
    const QString expected = onQTimer();
    QCOMPARE(onTimer(), expected);
}

// Timers need an event loop but no windows, so the test runs on a QCoreApplication. The moc output
// is included below because classes with Q_OBJECT are defined in this source file.
QTEST_GUILESS_MAIN(TestTimerForms)
#include "tst_timer_forms.moc"
