// The receiver of QML timers' ticks in mmtimer-bench: a handler written in QML calls tick(),
// which stamps the call for the method's log. Internal to mmtimer-bench.
#pragma once

#include <QObject>

#include <functional>

namespace bench {

class QmlSink : public QObject {
    Q_OBJECT

public:
    explicit QmlSink(std::function<void()> onTick)
        : m_onTick(std::move(onTick))
    {
    }

    Q_INVOKABLE void tick() { m_onTick(); }

private:
    std::function<void()> m_onTick;
};

} // namespace bench
