// Clock: a monotonic microsecond clock for QML, finer than Date.now(). Internal (the example).
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QtQml/qqmlregistration.h>

class Clock : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    explicit Clock(QObject *parent = nullptr);

    // Microseconds since the clock was made, on the monotonic clock.
    Q_INVOKABLE double nowUs() const;

private:
    QElapsedTimer m_elapsed;
};
