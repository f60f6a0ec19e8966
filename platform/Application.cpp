/*
 * Routes exceptions to one replaceable reporter: HandleException recovers the exception in flight,
 * ShowException passes it on, and the default prints it to stderr.
 */
#include <mmtimer/Application.h>

#include <mmtimer/Exception.h>

#include <QString>

#include <cstdio>

namespace platform {
namespace {

void defaultReport(const std::exception &E, QObject *)
{
    std::fprintf(stderr, "%s\n", ReportText(E.what()).c_str());
    std::fflush(stderr);
}

ExceptionReporter &reporter()
{
    static ExceptionReporter current = defaultReport;
    return current;
}

} // namespace

// Returns the reporter it replaces, so a caller can restore it later; an empty Reporter brings
// back defaultReport.
ExceptionReporter SetExceptionReporter(ExceptionReporter Reporter)
{
    ExceptionReporter previous = std::move(reporter());
    reporter() = Reporter ? std::move(Reporter) : ExceptionReporter(defaultReport);
    return previous;
}

void ShowException(const std::exception &E, QObject *Sender) noexcept
{
    try {
        ExceptionReporter current = reporter(); // a copy: the reporter may replace itself
        current(E, Sender);
    } catch (...) {
        // A failing reporter must not take the event loop down with it.
        std::fprintf(stderr, "exception report failed: %s\n", E.what());
    }
}

void HandleException(QObject *Sender) noexcept
{
    try {
        // Rethrows the exception being handled to learn its type, so call this only from within a
        // catch block: elsewhere it ends in std::terminate.
        throw;
    } catch (const std::exception &e) {
        ShowException(e, Sender);
    } catch (...) {
        ShowException(Exception("Unknown exception"), Sender);
    }
}

std::string ReportText(const std::string &Message)
{
    const QString text = QString::fromStdString(Message);
    // Compares character codes: "failed" gains a full stop, while "failed." and "failed)" stay
    // unchanged.
    if (!text.isEmpty() && text.back() > QLatin1Char('.'))
        return Message + '.';
    return Message;
}

} // namespace platform
