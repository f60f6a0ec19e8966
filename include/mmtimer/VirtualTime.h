/// \file
/// mmtimer::testing::VirtualTime: virtual time for the tests of code that uses this project's
/// timers. Public, in the library MMTimer::testing.

/// \class mmtimer::testing::VirtualTime VirtualTime.h <mmtimer/VirtualTime.h>
/// While a VirtualTime lives, every timer of this project in the process that starts (TMMTimer,
/// mmtimer::Timer, the MMTimer QML type) runs on virtual time instead of the real timer
/// service: nothing ticks until the test advances the time, and then every tick that falls due
/// is delivered through the timer's own event loop, in order, as real time would deliver it,
/// in a fraction of the real time. A test of a 24 h schedule runs in milliseconds.
///
/// Contract:
/// - Threads: make it, advance it and destroy it on one thread, the test's, which runs a Qt
///   event loop (a QCoreApplication exists). Timers of that thread run on it; a timer of
///   another thread that starts meanwhile is refused with a warning (its start fails as a
///   refused service call does: a warning, the timer inactive), never left to hang. A timer
///   moved to another thread while running keeps its schedule, but advance() does not wait for
///   that thread's deliveries.
/// - Start: timers started before it was made keep the real service until they restart. The
///   clocks start at the real steady clock's reading, so dueTime() values look like real ones.
/// - Advancing: advance() and sleep() first run what the thread's event loop holds already (a
///   trigger on start, a call the test queued), at the time it was posted, as a free loop
///   would have. advance() then moves both clocks on, through each due time in turn: at each,
///   every tick due then is handed over, and the calling thread's events are processed until
///   the ticks have reached their handlers (so dueTime(), expirations(), remainingTime() and
///   QTimer-like restarts inside handlers all see virtual time at that tick). A handler that
///   starts a timer or advances nothing else is fine; advancing from inside a handler is
///   refused with a warning (busy() is how a handler takes time). Time never goes back.
/// - Sleeping: sleep() stands for a suspend of the machine: the boot-time clock moves on alone.
///   Every active timer gets its resumed() signal; a timer on the boot-time clock is then owed
///   the ticks that fell due during the sleep and gets them by the service's catch-up rules
///   (one call for the latest after a sleep longer than platform::kStallBound); a timer on the
///   steady clock owes nothing: its schedule paused.
/// - One at a time: while one lives, another is refused with a warning; it installs nothing
///   and its calls warn and move nothing.
/// - Durations: one that would take a clock beyond its range (nanoseconds::max(), centuries in
///   milliseconds) moves it to the end of the range, with a warning.
/// - End: destroying it restores the real service, also from a handler of a tick it delivers
///   (delete or deleteLater()): the advance under way then ends after that handler. Stop the
///   timers that run on it first: one still running then warns and never ticks again (its
///   stop stays safe).
/// - QML: its invokable members take milliseconds, for Qt Quick Test. Register an instance as a
///   singleton before the tests' engines load, with Qt's own call, for instance in a
///   QUICK_TEST_MAIN_WITH_SETUP class's constructor:
///   `qmlRegisterSingletonInstance("MMTimer.Testing", 1, 0, "VirtualTime", &m_time);`
///   and in QML `import MMTimer.Testing` then `VirtualTime.advance(30 * 60 * 1000)`.
#pragma once

#include <QObject>
#include <QtGlobal>

#include <chrono>
#include <functional>
#include <memory>

namespace mmtimer::testing {

namespace detail {
class VirtualTimerService; // the virtual service, internal
} // namespace detail

class VirtualTime : public QObject {
    Q_OBJECT
    /// Milliseconds the steady clock has advanced since the object was made.
    Q_PROPERTY(qint64 elapsed READ elapsedMs NOTIFY advanced)
    /// Milliseconds the machine has slept (sleep()) since the object was made.
    Q_PROPERTY(qint64 slept READ sleptMs NOTIFY advanced)

public:
    /// Puts the timers that start from now on on virtual time.
    explicit VirtualTime(QObject *parent = nullptr);
    /// Puts the real service back (see the contract for timers still running).
    ~VirtualTime() override;
    VirtualTime(const VirtualTime &) = delete;
    VirtualTime &operator=(const VirtualTime &) = delete;

    /// Moves both clocks on by by (negative: nothing), delivering every tick due meanwhile.
    void advance(std::chrono::nanoseconds by);
    /// \overload
    /// In milliseconds, for QML.
    Q_INVOKABLE void advance(qint64 ms);
    /// Moves both clocks to the earliest due tick of any timer on virtual time and delivers
    /// it, with every other tick due then. False, with nothing moved, when no timer runs.
    Q_INVOKABLE bool advanceToNext();
    /// Work on the test's thread that takes by (a slow handler, a long computation): both clocks
    /// move on, and every tick due meanwhile is handed to its timer at its due time, as the
    /// service thread would, but none is delivered until the thread is back in its event loop:
    /// when the handler that called it returns, or, called outside a handler, at the next
    /// advance() or sleep(). The timers then meet those ticks as ones that came while their
    /// thread was busy, and their missed-tick policies decide what the calls are. Allowed from
    /// a handler of a tick it delivers; the clocks may then end past that advance()'s target.
    void busy(std::chrono::nanoseconds by);
    /// \overload
    /// In milliseconds, for QML.
    Q_INVOKABLE void busy(qint64 ms);
    /// A suspend of the machine for by: the boot-time clock alone moves on; resumed() on every
    /// active timer, then the ticks boot-time timers are owed.
    void sleep(std::chrono::nanoseconds by);
    /// \overload
    /// In milliseconds, for QML.
    Q_INVOKABLE void sleep(qint64 ms);

    /// The virtual steady clock's reading, the one dueTime() is on.
    std::chrono::steady_clock::time_point now() const;
    /// How far the steady clock has moved since the object was made.
    std::chrono::nanoseconds elapsed() const;
    /// How long the machine has slept since the object was made (the boot-time clock's lead on
    /// the steady one).
    std::chrono::nanoseconds slept() const;
    /// The events running on virtual time: one per active timer.
    Q_INVOKABLE int activeTimers() const;

    /// elapsed() in milliseconds, rounded down.
    qint64 elapsedMs() const;
    /// slept() in milliseconds, rounded down.
    qint64 sleptMs() const;

signals:
    /// After each advance() or sleep(), once its ticks were delivered, and after each busy().
    void advanced();

private:
    bool mayAdvance(const char *method, bool fromHandlers = false) const;
    void moveClocks(const char *method,
                    const std::function<void(detail::VirtualTimerService &)> &move);
    std::chrono::nanoseconds withinRange(const char *method, std::chrono::nanoseconds by) const;

    // Shared with an advance under way, which a handler may outlive this object in.
    std::shared_ptr<detail::VirtualTimerService> m_service;
    struct Installed;
    std::unique_ptr<Installed> m_installed; // the service made current, while this lives
};

} // namespace mmtimer::testing
