/// \file
/// The application's exception report: where errors that escape event handlers go. Public.
#pragma once

#include <mmtimer/Export.h>

#include <exception>
#include <functional>
#include <string>
#include <utility>

class QObject;

namespace platform {

/// Receives an exception that no handler caught, and the object on whose behalf it was raised
/// (may be null). Runs on the thread that caught it; it may run a nested event loop.
using ExceptionReporter = std::function<void(const std::exception &E, QObject *Sender)>;

/// Installs a reporter and returns the one it replaces. An empty reporter restores the default,
/// which writes the message to standard error. Not thread-safe: install it at start-up.
MMTIMER_PLATFORM_EXPORT ExceptionReporter SetExceptionReporter(ExceptionReporter Reporter);

/// Installs a reporter for its lifetime and puts the one it replaced back when it goes, also
/// when an exception leaves the scope. Not thread-safe, as SetExceptionReporter.
class ScopedExceptionReporter {
public:
    /// Installs Reporter.
    explicit ScopedExceptionReporter(ExceptionReporter Reporter)
        : m_previous(SetExceptionReporter(std::move(Reporter)))
    {
    }
    /// Puts the reporter it replaced back.
    ~ScopedExceptionReporter() { SetExceptionReporter(std::move(m_previous)); }
    ScopedExceptionReporter(const ScopedExceptionReporter &) = delete;
    ScopedExceptionReporter &operator=(const ScopedExceptionReporter &) = delete;

private:
    ExceptionReporter m_previous;
};

/// Call from inside a catch block: reports the exception being handled. Exceptions that do not
/// derive from std::exception are reported as "Unknown exception". Never throws.
MMTIMER_PLATFORM_EXPORT void HandleException(QObject *Sender) noexcept;

/// Calls Function and reports what it raises, with Sender, instead of letting it escape: for
/// event handlers, whose exceptions must not unwind through Qt. True when Function returned.
template <class F> bool CallReporting(QObject *Sender, F &&Function) noexcept
{
    try {
        std::forward<F>(Function)();
        return true;
    } catch (...) {
        HandleException(Sender);
        return false;
    }
}

/// Reports E with the current reporter. Never throws.
MMTIMER_PLATFORM_EXPORT void ShowException(const std::exception &E, QObject *Sender) noexcept;

/// The text of a report: a full stop is added when the message's last character sorts after it.
MMTIMER_PLATFORM_EXPORT std::string ReportText(const std::string &Message);

} // namespace platform
