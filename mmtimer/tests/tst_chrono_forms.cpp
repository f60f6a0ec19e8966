// Every public form of QChronoTimer, as qchronotimer.h of Qt 6.8 declares it, written once and
// compiled against both QChronoTimer and mmtimer::ChronoTimer: each row is a small program that
// uses one form and says what it observed. A form that does not compile against
// mmtimer::ChronoTimer fails the build; one that compiles but behaves otherwise fails its row.
// The places where the two may differ are the ones ChronoTimer.h names, and no row depends on
// them. Qt 6.8 and later.
#include "TestSupport.h"

#include <mmtimer/ChronoTimer.h>

#include <QChronoTimer>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QPointer>
#include <QProperty>
#include <QTest>
#include <QThread>

#include <atomic>
#include <chrono>
#include <functional>
#include <type_traits>

using namespace std::chrono_literals;
using mmtimer::testing::spin;
using mmtimer::testing::waitFor;
using std::chrono::nanoseconds;

namespace {

using Form = std::function<QString()>;

// Gives the rows a signal and a slot that can be reached both by address and by name. Being a
// Q_OBJECT class defined in a source file, it needs the moc output included at the end.
class Receiver : public QObject {
    Q_OBJECT
public:
    // A plain int is enough: the rows use a receiver on the test's own thread only, even with a
    // queued connection.
    int calls = 0;
signals:
    // Emitted by the "slots by address" row, where it drives T::start.
    void fire();
public slots:
    // Has to be a declared slot, since one row connects to it with SLOT(onTimeout()), which is
    // looked up in the meta-object at run time.
    void onTimeout() { ++calls; }
};

// Whether T has a member named singleShot: QChronoTimer has no static one, nor may its face.
template <typename T, typename = void> struct HasSingleShot : std::false_type {};
// Preferred when &T::singleShot is a valid expression. When it is not, substitution fails quietly
// and the false primary template is used, so the question is answered without a build error.
template <typename T>
struct HasSingleShot<T, std::void_t<decltype(&T::singleShot)>> : std::true_type {};

// How a running timer reads: whether its remaining time is within (interval - elapsed,
// interval], elapsed being the time since before it started.
template <typename T> QString running(const T &timer, std::chrono::steady_clock::time_point before)
{
    const nanoseconds elapsed = std::chrono::steady_clock::now() - before;
    // Read once and kept, because the value shrinks between calls and the check and the text must
    // speak of the same reading.
    const nanoseconds left = timer.remainingTime();
    // With an interval of 250 ms and 2 ms elapsed, 249 ms left is within and 251 ms is not. The
    // exact figure differs from run to run, so it is printed only when it falls outside; otherwise
    // both classes give the same word.
    const bool within = left <= timer.interval() && left >= timer.interval() - elapsed;
    return QStringLiteral("active %1, valid id %2, interval %3 ns, remaining %4")
        .arg(timer.isActive())
        .arg(timer.id() != Qt::TimerId::Invalid)
        .arg(timer.interval().count())
        .arg(within ? QStringLiteral("within") : QString::number(left.count()));
}

// A class's own properties (not QObject's): name, type, and what it may do.
QString properties(const QMetaObject &meta)
{
    // Order counts: entries are joined by property index, so the same properties declared in
    // another order give another text. A flag that is not set adds nothing; a writable, stored
    // bool x reads "bool x writable stored".
    QStringList list;
    for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i) {
        const QMetaProperty p = meta.property(i);
        list << QStringLiteral("%1 %2%3%4%5%6")
                    .arg(QString::fromLatin1(p.typeName()), QString::fromLatin1(p.name()))
                    .arg(p.isWritable() ? " writable" : "")
                    .arg(p.isBindable() ? " bindable" : "")
                    .arg(p.isStored() ? " stored" : "")
                    .arg(p.isFinal() ? " final" : "");
    }
    return list.join(QStringLiteral("; "));
}

// Counts the warnings given while it lives: the two classes word theirs differently, so a row says
// only how many came.
class Warnings {
public:
    Warnings()
    {
        // Zeroed before the handler goes in, so no warning is lost between the two steps. The
        // count and the previous handler are static, as Qt takes a plain function pointer, so only
        // one object may live at a time.
        s_count = 0;
        s_previous = qInstallMessageHandler(&Warnings::handle);
    }
    // Puts back the handler that was there before, so later messages reach the test log again.
    ~Warnings() { qInstallMessageHandler(s_previous); }
    Warnings(const Warnings &) = delete;
    Warnings &operator=(const Warnings &) = delete;
    // Must be read while the object is alive to mean this scope's warnings; the rows copy it into
    // a local before the scope closes.
    int count() const { return s_count.load(); }

private:
    static void handle(QtMsgType type, const QMessageLogContext &, const QString &)
    {
        // Messages of other types are dropped while the object lives, and warnings are counted but
        // not passed on to the previous handler.
        if (type == QtWarningMsg)
            ++s_count;
    }
    static inline QtMessageHandler s_previous = nullptr;
    // Atomic because Qt calls the handler on whichever thread gives the message.
    static inline std::atomic<int> s_count{0};
};

} // namespace

// Lets the test table store a Form and QFETCH take it back by type. The macro specializes a Qt
// template, so it stands outside the unnamed namespace.
Q_DECLARE_METATYPE(Form)

class TestChronoForms : public QObject {
    Q_OBJECT

private slots:
    // QTest finds this by its _data suffix and calls it first, then runs forms() once for each row
    // it added.
    void forms_data();
    void forms();
};

// FORM(name, body): a row whose body, a function of T returning a QString, is compiled once
// with T = QChronoTimer and once with T = mmtimer::ChronoTimer.
#define FORM(name, ...)                                                                            \
    QTest::newRow(name) << Form([] {                                                               \
        using T = QChronoTimer;                                                                    \
        __VA_ARGS__                                                                                \
    }) << Form([] {                                                                                \
        using T = mmtimer::ChronoTimer;                                                            \
        __VA_ARGS__                                                                                \
    })

// Building the table only stores the functions; no body runs until forms() fetches its row. The
// lambdas capture nothing, so a body makes its own timers and shares no locals with another row.
// Bodies contain commas outside parentheses, which is why they pass through the macro's variadic
// argument.
void TestChronoForms::forms_data()
{
    // The column names must match the variable names that forms() fetches, since QFETCH looks a
    // column up by that name.
    QTest::addColumn<Form>("onQChronoTimer");
    QTest::addColumn<Form>("onChronoTimer");

    // What the class is.
    FORM("no static singleShot, not copyable, a QObject", {
        return QStringLiteral("%1 %2 %3")
            .arg(HasSingleShot<T>::value)
            .arg(std::is_copy_constructible_v<T>)
            .arg(std::is_base_of_v<QObject, T>);
    });
    // The operands of decltype are not evaluated, so no getter is called here; the row looks at
    // declared return types alone.
    FORM("the types of its members", {
        T timer;
        return QStringLiteral("%1 %2 %3")
            .arg(std::is_same_v<decltype(timer.interval()), nanoseconds>)
            .arg(std::is_same_v<decltype(timer.remainingTime()), nanoseconds>)
            .arg(std::is_same_v<decltype(timer.id()), Qt::TimerId>);
    });
    // Compares the whole list at once, so an extra, missing, renamed or reordered property fails
    // the row, as does a changed flag.
    FORM("its properties", { return properties(T::staticMetaObject); });
    // A lookup that fails gives index -1 and an invalid method, whose type prints as 0 (a plain
    // method). Slots print as 2 and signals as 1, so "2 2 1" means all three were found as what
    // they should be.
    FORM("its slots and signal", {
        const QMetaObject &meta = T::staticMetaObject;
        return QStringLiteral("%1 %2 %3")
            .arg(meta.method(meta.indexOfSlot("start()")).methodType())
            .arg(meta.method(meta.indexOfSlot("stop()")).methodType())
            .arg(meta.method(meta.indexOfSignal("timeout()")).methodType());
    });

    // Construction, start and stop.
    FORM("T(parent)", {
        QObject parent;
        auto *timer = new T(&parent);
        return QString(timer->parent() == &parent ? "child" : "orphan");
    });
    // States no expected defaults: whatever a fresh QChronoTimer reports is the standard. The
    // remaining time is compared with nanoseconds::min(), the mark of an inactive timer, so the
    // text stays short.
    FORM("T()", {
        T timer;
        return QStringLiteral("active %1, id %2, interval %3, single %4, remaining min %5")
            .arg(timer.isActive())
            .arg(int(timer.id()))
            .arg(timer.interval().count())
            .arg(timer.isSingleShot())
            .arg(timer.remainingTime() == nanoseconds::min());
    });
    // The interval is not a whole number of milliseconds, so an implementation that rounded it
    // would read back 20000000 or 21000000 instead of 20833333.
    FORM("T(nsec, parent)", {
        QObject parent;
        auto *timer = new T(20'833'333ns, &parent);
        return QStringLiteral("%1 %2 %3")
            .arg(timer->interval().count())
            .arg(timer->isActive())
            .arg(timer->parent() == &parent);
    });
    // The time is taken before start(), as running() expects. No event loop runs between the start
    // and the reading, so no timeout is delivered in between.
    FORM("start()", {
        T timer(250ms);
        timer.setTimerType(Qt::PreciseTimer); // a coarse QChronoTimer may run 5 % short
        const auto before = std::chrono::steady_clock::now();
        timer.start();
        return running(timer, before);
    });
    // One nanosecond above 250 ms: interval() has to return 250000001 even if the timer underneath
    // counts more coarsely.
    FORM("start() of a fraction of a millisecond's interval", {
        T timer(250'000'001ns);
        timer.setTimerType(Qt::PreciseTimer);
        const auto before = std::chrono::steady_clock::now();
        timer.start();
        return running(timer, before);
    });
    // An hour is 3600000000000 ns, far beyond a 32-bit count, so a narrowed interval or remaining
    // time would show here.
    FORM("start() of an hour", {
        T timer(1h);
        timer.setTimerType(Qt::PreciseTimer);
        const auto before = std::chrono::steady_clock::now();
        timer.start();
        return running(timer, before);
    });
    // The ids themselves are arbitrary and differ between the two classes, so the row reports only
    // whether the second start() changed the id.
    FORM("start() again: a new id", {
        T timer(250ms);
        timer.start();
        const Qt::TimerId first = timer.id();
        timer.start();
        return QStringLiteral("%1 %2").arg(timer.isActive()).arg(timer.id() != first);
    });
    // Stopping has to clear all three readings together: the active flag, the id and the remaining
    // time.
    FORM("stop()", {
        T timer(250ms);
        timer.start();
        timer.stop();
        return QStringLiteral("active %1, id %2, remaining min %3")
            .arg(timer.isActive())
            .arg(int(timer.id()))
            .arg(timer.remainingTime() == nanoseconds::min());
    });
    // Both timers run at the same time, so equal ids would mean that an id does not tell one
    // active timer from another.
    FORM("two timers, two ids", {
        T one(250ms);
        T two(250ms);
        one.start();
        two.start();
        return QString::number(one.id() != two.id());
    });

    // The interval.
    FORM("setInterval(nanoseconds), interval()", {
        T timer;
        timer.setInterval(20'833'333ns);
        return QString::number(timer.interval().count());
    });
    // Coarser durations convert to nanoseconds without loss, so the texts are 1500000000 and
    // 7200000000000. The first is kept in a local, as the second write replaces it.
    FORM("setInterval(milliseconds), setInterval(hours)", {
        T timer;
        timer.setInterval(1500ms);
        const auto ms = timer.interval().count();
        timer.setInterval(2h);
        return QStringLiteral("%1 %2").arg(ms).arg(timer.interval().count());
    });
    // The id is saved before the write, since a restart replaces it. The row wants three things
    // together: still active, a different id, and the new interval.
    FORM("setInterval() while running: a new id, running", {
        T timer(250ms);
        timer.start();
        const Qt::TimerId first = timer.id();
        timer.setInterval(300ms);
        return QStringLiteral("%1 %2 %3")
            .arg(timer.isActive())
            .arg(timer.id() != first)
            .arg(timer.interval().count());
    });
    // A setter that returned early on an equal value would keep the old id and print "1 0" instead
    // of "1 1".
    FORM("setInterval() of the same value while running: a new id", {
        T timer(250ms);
        timer.start();
        const Qt::TimerId first = timer.id();
        timer.setInterval(250ms);
        return QStringLiteral("%1 %2").arg(timer.isActive()).arg(timer.id() != first);
    });
    // Guards against a setter that restarts unconditionally: a new interval on an idle timer must
    // leave it idle, with its id unchanged from the invalid one.
    FORM("setInterval() while stopped: stopped", {
        T timer(250ms);
        timer.setInterval(300ms);
        return QStringLiteral("%1 %2").arg(timer.isActive()).arg(int(timer.id()));
    });

    // A negative interval: kept, a warning at each start, inactive, and no timeout.
    FORM("setInterval(negative), start()", {
        T timer;
        int calls = 0;
        timer.callOnTimeout([&] { ++calls; });
        timer.setInterval(-5ms);
        int warned = 0;
        {
            const Warnings warnings;
            timer.start();
            warned = warnings.count();
        }
        spin(30ms);
        return QStringLiteral("interval %1 ns, warnings %2, active %3, valid id %4, called %5, "
                              "remaining min %6")
            .arg(timer.interval().count())
            .arg(warned)
            .arg(timer.isActive())
            .arg(timer.id() != Qt::TimerId::Invalid)
            .arg(calls)
            .arg(timer.remainingTime() == nanoseconds::min());
    });
    // The counter is installed around setInterval() alone, so nothing said during construction or
    // start() enters the number. The negative value is kept as the interval although the restart
    // it asks for is refused.
    FORM("setInterval(negative) while running: stopped", {
        T timer(250ms);
        timer.start();
        int warned = 0;
        {
            const Warnings warnings;
            timer.setInterval(-5ms);
            warned = warnings.count();
        }
        return QStringLiteral("interval %1 ns, warnings %2, active %3, valid id %4")
            .arg(timer.interval().count())
            .arg(warned)
            .arg(timer.isActive())
            .arg(timer.id() != Qt::TimerId::Invalid);
    });

    // Type and single shot.
    FORM("setTimerType(), timerType()", {
        T timer;
        timer.setTimerType(Qt::VeryCoarseTimer);
        const Qt::TimerType coarse = timer.timerType();
        timer.setTimerType(Qt::PreciseTimer);
        return QStringLiteral("%1 %2").arg(coarse).arg(timer.timerType());
    });
    // Switched on and off again, so a setter that could only set the flag would fail on the second
    // reading.
    FORM("setSingleShot(), isSingleShot()", {
        T timer;
        timer.setSingleShot(true);
        const bool once = timer.isSingleShot();
        timer.setSingleShot(false);
        return QStringLiteral("%1 %2").arg(once).arg(timer.isSingleShot());
    });
    // After the first call the loop runs for 40 ms more, four times the interval, so a timer that
    // wrongly went on would be caught by a count above 1.
    FORM("a single-shot timer: once, and over in its slot", {
        T timer(10ms);
        timer.setSingleShot(true);
        int calls = 0;
        QString inSlot;
        QObject::connect(&timer, &T::timeout, [&] {
            ++calls;
            // Taken inside the slot because the order matters: the timer must already be inactive
            // when timeout() is emitted. A reading after the wait could not tell whether it
            // stopped before the slot or after it.
            inSlot = QStringLiteral("active %1, id %2, remaining min %3")
                         .arg(timer.isActive())
                         .arg(int(timer.id()))
                         .arg(timer.remainingTime() == nanoseconds::min());
        });
        timer.start();
        if (!waitFor([&] { return calls > 0; }))
            return QStringLiteral("never called");
        spin(40ms);
        return QStringLiteral("called %1; in the slot: %2").arg(calls).arg(inSlot);
    });
    // The number of calls depends on the machine's load, so the text holds only whether three came
    // and whether the timer still runs.
    FORM("a periodic timer times out again and again", {
        T timer(5ms);
        int calls = 0;
        QObject::connect(&timer, &T::timeout, [&] { ++calls; });
        timer.start();
        return QStringLiteral("%1 %2").arg(waitFor([&] { return calls >= 3; })).arg(timer.isActive());
    });

    // The properties, by name.
    FORM("properties", {
        T timer;
        timer.setProperty("interval", QVariant::fromValue(nanoseconds(40ms)));
        timer.setProperty("singleShot", true);
        timer.setProperty("timerType", QVariant::fromValue(Qt::VeryCoarseTimer));
        const QString stopped =
            QStringLiteral("%1 %2 %3 %4 %5")
                .arg(timer.property("interval").value<nanoseconds>().count())
                .arg(timer.property("singleShot").toBool())
                .arg(timer.property("timerType").toInt())
                .arg(timer.property("active").toBool())
                .arg(timer.property("remainingTime").value<nanoseconds>() ==
                     nanoseconds::min());
        timer.setProperty("timerType", QVariant::fromValue(Qt::PreciseTimer));
        timer.start();
        const nanoseconds left = timer.property("remainingTime").value<nanoseconds>();
        return QStringLiteral("%1; %2 %3")
            .arg(stopped)
            .arg(timer.property("active").toBool())
            .arg(left >= 0ns && left <= 40ms);
    });

    // The slots and the signal, by name and by address.
    FORM("slots by name", {
        T timer(250ms);
        QMetaObject::invokeMethod(&timer, "start");
        const bool started = timer.isActive();
        QMetaObject::invokeMethod(&timer, "stop");
        return QStringLiteral("%1 %2").arg(started).arg(timer.isActive());
    });
    // Sender and timer live on the same thread, so the connection is direct and start() has run by
    // the time emit returns. The typed member pointer also requires stop to be a void function
    // without arguments.
    FORM("slots by address", {
        T timer(250ms);
        Receiver source;
        QObject::connect(&source, &Receiver::fire, &timer, &T::start);
        emit source.fire();
        const bool started = timer.isActive();
        void (T::*stop)() = &T::stop;
        (timer.*stop)();
        return QStringLiteral("%1 %2").arg(started).arg(timer.isActive());
    });
    // Asks for a second call, so the connection has to outlast the first timeout.
    FORM("timeout() by address", {
        T timer(10ms);
        Receiver receiver;
        QObject::connect(&timer, &T::timeout, &receiver, &Receiver::onTimeout);
        timer.start();
        return QString(waitFor([&] { return receiver.calls > 1; }) ? "calls" : "no calls");
    });
    // The signatures are matched as text at run time. A name that did not match would still
    // compile; it would give a warning from Qt and the text "no calls".
    FORM("timeout() by name", {
        T timer(10ms);
        Receiver receiver;
        QObject::connect(&timer, SIGNAL(timeout()), &receiver, SLOT(onTimeout()));
        timer.start();
        return QString(waitFor([&] { return receiver.calls > 1; }) ? "calls" : "no calls");
    });
    // The QPointer turns null when the timer is destroyed, which is what the wait looks for. The
    // further 40 ms would let a tick still under way for the deleted timer show itself.
    FORM("a slot may delete its timer", {
        QPointer<T> timer = new T(10ms);
        int calls = 0;
        QObject::connect(timer.data(), &T::timeout, [&] {
            ++calls;
            // Runs during the timer's own emission, so the class may not touch its members once
            // the signal has returned. A second call would delete a null pointer, which does
            // nothing, and would be reported as 2 calls.
            delete timer.data();
        });
        timer->start();
        if (!waitFor([&] { return timer.isNull(); }))
            return QStringLiteral("alive");
        spin(40ms);
        return QStringLiteral("deleted after %1 call").arg(calls);
    });

    // callOnTimeout, as QObject::connect takes its arguments.
    FORM("callOnTimeout(functor)", {
        T timer(10ms);
        int calls = 0;
        const QMetaObject::Connection c = timer.callOnTimeout([&] { ++calls; });
        timer.start();
        return QStringLiteral("%1 %2").arg(bool(c)).arg(waitFor([&] { return calls > 1; }));
    });
    // The receiver is the connection's context: the functor runs on its thread, and the connection
    // ends when it is destroyed.
    FORM("callOnTimeout(context, functor)", {
        T timer(10ms);
        Receiver receiver;
        timer.callOnTimeout(&receiver, [&] { ++receiver.calls; });
        timer.start();
        return QString::number(waitFor([&] { return receiver.calls > 1; }));
    });
    // A queued call is posted to the receiver's thread and runs from its event loop, not inside
    // the timer's emission.
    FORM("callOnTimeout(context, functor, type)", {
        T timer(10ms);
        Receiver receiver;
        timer.callOnTimeout(&receiver, [&] { ++receiver.calls; }, Qt::QueuedConnection);
        timer.start();
        return QString::number(waitFor([&] { return receiver.calls > 1; }));
    });
    // The second connection of the same pair is refused and its handle converts to false, so the
    // expected text is "0 1". Qt can detect such a duplicate for member functions but not for
    // functors, hence the slot here.
    FORM("callOnTimeout(receiver, member, type)", {
        T timer(10ms);
        Receiver receiver;
        timer.callOnTimeout(&receiver, &Receiver::onTimeout, Qt::UniqueConnection);
        const QMetaObject::Connection again =
            timer.callOnTimeout(&receiver, &Receiver::onTimeout, Qt::UniqueConnection);
        timer.start();
        return QStringLiteral("%1 %2").arg(bool(again)).arg(waitFor([&] {
            return receiver.calls > 1;
        }));
    });

    // The bindable properties.
    FORM("bindableInterval()", {
        T timer;
        QProperty<nanoseconds> source(20ms);
        timer.bindableInterval().setBinding([&] { return source.value(); });
        source = 30ms;
        const auto bound = timer.interval().count();
        timer.setInterval(40ms);
        source = 50ms;
        return QStringLiteral("%1 %2 %3")
            .arg(bound)
            .arg(timer.interval().count())
            .arg(timer.bindableInterval().hasBinding());
    });
    // Changing the source is the only write after start(), so the restart has to come from the
    // binding itself and not from a call to setInterval(). The text is built first and the binding
    // removed afterwards, while the source it reads is still alive.
    FORM("bindableInterval() restarts a running timer", {
        T timer;
        QProperty<nanoseconds> source(250ms);
        timer.bindableInterval().setBinding([&] { return source.value(); });
        timer.start();
        const Qt::TimerId first = timer.id();
        source = 300ms;
        const QString seen = QStringLiteral("%1 %2 %3")
                                 .arg(timer.isActive())
                                 .arg(timer.id() != first)
                                 .arg(timer.interval().count());
        timer.bindableInterval().takeBinding();
        return seen;
    });
    // No setter is called: the getter has to follow the source from true to false, giving "1 0".
    FORM("bindableSingleShot()", {
        T timer;
        QProperty<bool> source(true);
        timer.bindableSingleShot().setBinding([&] { return source.value(); });
        const bool once = timer.isSingleShot();
        source = false;
        return QStringLiteral("%1 %2").arg(once).arg(timer.isSingleShot());
    });
    // The enum values print as numbers, 2 for VeryCoarseTimer and 0 for PreciseTimer, so a binding
    // that is followed gives "2 0".
    FORM("bindableTimerType()", {
        T timer;
        QProperty<Qt::TimerType> source(Qt::VeryCoarseTimer);
        timer.bindableTimerType().setBinding([&] { return source.value(); });
        const Qt::TimerType bound = timer.timerType();
        source = Qt::PreciseTimer;
        return QStringLiteral("%1 %2").arg(bound).arg(timer.timerType());
    });
    // The outer property is bound to the timer's, so it sees a change only if the timer notifies
    // it. The four readings are before start, running, stopped by hand, and ended by its own
    // single shot: "0 1 0 0".
    FORM("bindableActive()", {
        T timer(10ms);
        timer.setSingleShot(true);
        QProperty<bool> active;
        active.setBinding(timer.bindableActive().makeBinding());
        QStringList seen{QString::number(active.value())};
        timer.start();
        seen << QString::number(active.value());
        timer.stop();
        seen << QString::number(active.value());
        timer.start();
        if (!waitFor([&] { return !timer.isActive(); }))
            return QStringLiteral("never stopped");
        seen << QString::number(active.value());
        return seen.join(' ');
    });
    // A name that is not found leads to an invalid property, whose bindable is invalid too, so it
    // prints 0 rather than crashing.
    FORM("bindable through the meta-object", {
        T timer;
        const QMetaObject &meta = T::staticMetaObject;
        QStringList valid;
        for (const char *name : {"singleShot", "interval", "timerType", "active"})
            valid << QString::number(meta.property(meta.indexOfProperty(name))
                                         .bindable(&timer)
                                         .isValid());
        return valid.join(' ');
    });

    // Threads.
    FORM("moved to a running thread, it times out there", {
        QThread thread;
        thread.start();
        auto *timer = new T(5ms);
        std::atomic<int> there{0};
        std::atomic<int> elsewhere{0};
        QObject::connect(timer, &T::timeout, timer, [&] {
            // The conditional picks which of the two counters to increment. With the timer as
            // context, the functor belongs on the thread the timer was moved to, so elsewhere must
            // stay 0. The timer is later deleted on that thread through a blocking call, which has
            // to come before quit(): with no event loop left to serve it, the call would never
            // return.
            ++(QThread::currentThread() == &thread ? there : elsewhere);
        });
        timer->start();
        timer->moveToThread(&thread);
        const bool called = waitFor([&] { return there.load() >= 2; });
        QMetaObject::invokeMethod(timer, [timer] { delete timer; }, Qt::BlockingQueuedConnection);
        thread.quit();
        thread.wait();
        return QStringLiteral("%1 %2").arg(called).arg(elsewhere.load());
    });
}

#undef FORM

// Takes one row and uses the real class as the reference, so no expected text is written down
// anywhere in the test.
void TestChronoForms::forms()
{
    QFETCH(Form, onQChronoTimer);
    QFETCH(Form, onChronoTimer);
    // The reference finishes before the other function starts, so the two never compete for the
    // event loop or for the shared warning counter. On a mismatch QCOMPARE shows both texts, which
    // is why the rows spell out their readings.
    const QString expected = onQChronoTimer();
    QCOMPARE(onChronoTimer(), expected);
}

// Creates a QCoreApplication without a GUI, which the timers and the event loops of the rows need.
QTEST_GUILESS_MAIN(TestChronoForms)
#include "tst_chrono_forms.moc"
