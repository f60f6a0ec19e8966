// The rules every face of the timer keeps for a write, written once: TMMTimer, mmtimer::Timer
// and the MMTimer QML type call these at the top of each setter, so that a write the rules
// refuse warns the same way everywhere and changes nothing. Internal.
#pragma once

#include <QMetaEnum>

class QObject;

namespace mmtimer::detail {

// Whether the calling thread is the one timer belongs to. Otherwise warns
// "<who>::<method>: called from another thread than the timer's; the write is ignored"
// and answers false: a write from elsewhere would race with the owner's reads and its ticks.
bool onOwnerThread(const QObject *timer, const char *who, const char *method);

void warnUnknownValue(const char *who, const char *method, int value, const char *type);

// Whether value is one of the enum's own; otherwise warns "<who>::<method>: 42 is not a
// <Enum> value; the write is ignored" and answers false. An integer cast to an enum (as a QML
// assignment or a C++ static_cast gives) would otherwise be stored and run as some other value.
template <typename Enum> bool isKnownValue(Enum value, const char *who, const char *method)
{
    const QMetaEnum meta = QMetaEnum::fromType<Enum>();
    if (meta.valueToKey(static_cast<int>(value)))
        return true;
    warnUnknownValue(who, method, static_cast<int>(value), meta.name());
    return false;
}

} // namespace mmtimer::detail
