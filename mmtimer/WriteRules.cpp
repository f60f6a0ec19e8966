/*
 * Refuses timer writes with a warning: one function compares the calling thread with the object's
 * and answers whether to go on, the other only reports a value its caller rejected.
 */
#include <mmtimer/WriteRules_p.h>

#include <QObject>
#include <QThread>

namespace mmtimer::detail {

bool onOwnerThread(const QObject *timer, const char *who, const char *method)
{
    if (QThread::currentThread() == timer->thread())
        return true;
    qWarning("%s::%s: called from another thread than the timer's; the write is ignored", who,
             method);
    return false;
}

void warnUnknownValue(const char *who, const char *method, int value, const char *type)
{
    qWarning("%s::%s: %d is not a %s value; the write is ignored", who, method, value, type);
}

} // namespace mmtimer::detail
