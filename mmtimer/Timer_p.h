// The hook through which another face of the component (the MMTimer QML type) takes an
// mmtimer::Timer's service failures instead of its warnings. Internal.
#pragma once

#include <QString>

#include <functional>

namespace mmtimer {

class Timer;

namespace detail {

// Called with the timer method that met the failure ("start" or "stop") and what failed, as the
// warning would name it: "timeBeginPeriod(10) failed (5)". It is called in the middle of that
// start or stop, so it must not start, stop or delete the timer. The timer does after it what it
// does after the warning: a refused start leaves it inactive, a stop stops it all the same.
using FailureHandler = std::function<void(const char *method, const QString &what)>;

// From now on, timer's service failures go to handler instead of its qWarning; an empty handler
// brings the warnings back. The handler lives with the timer (in a child object), and is called
// on whichever thread meets the failure: the timer's own, or the one that destroys it. Call on
// the timer's thread.
void setFailureHandler(Timer &timer, FailureHandler handler);

} // namespace detail
} // namespace mmtimer
