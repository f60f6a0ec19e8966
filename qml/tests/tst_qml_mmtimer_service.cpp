// The MMTimer QML type on the scripted timer service, linked into the test so that the service
// the type calls is the one the test scripts. The test cases are the QML files in scripted/.
#include <platform/testing/ScriptedTimerService.h>
#include <platform/testing/Wait.h>

#include <QCoreApplication>
#include <QEvent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QtQuickTest>

#include <thread>

// Defined by the module's type registration: referring to it links the registration in, and
// the module is then known to the engine without its plugin.
extern void qml_register_types_MMTimer();

using platform::testing::ScriptedTimerService;

// The service as QML test cases see it: `service`.
class ServiceControl : public QObject {
    Q_OBJECT

public:
    explicit ServiceControl(ScriptedTimerService &service)
        : m_service(service)
    {
    }

    // The next call of op ("GetDevCaps", "BeginPeriod", "EndPeriod", "SetEvent", "KillEvent")
    // returns result instead of succeeding.
    Q_INVOKABLE void script(const QString &op, int result)
    {
        static const QHash<QString, ScriptedTimerService::Op> ops{
            {"GetDevCaps", ScriptedTimerService::GetDevCaps},
            {"BeginPeriod", ScriptedTimerService::BeginPeriod},
            {"EndPeriod", ScriptedTimerService::EndPeriod},
            {"SetEvent", ScriptedTimerService::SetEvent},
            {"KillEvent", ScriptedTimerService::KillEvent}};
        Q_ASSERT(ops.contains(op));
        m_service.script(ops.value(op), platform::UINT(result));
    }

    // Fires every live event `rounds` times from a thread of its own, as the service does; the
    // ticks reach the timers from the event loop. Returns how many events fired per round.
    Q_INVOKABLE int fire(int rounds = 1)
    {
        int fired = 0;
        std::thread([&] {
            for (int i = 0; i < rounds; ++i)
                fired = m_service.fireAll();
        }).join();
        return fired;
    }

    Q_INVOKABLE int liveEvents() const { return int(m_service.liveEvents().size()); }
    Q_INVOKABLE QStringList takeCalls() { return m_service.takeCalls(); }

    // Delivers every tick fired so far; false when some were still queued at the bound.
    Q_INVOKABLE bool deliverPosted() { return platform::testing::deliverPosted(); }

    // Between test functions: deletes the timers the last one left for deferred deletion and
    // forgets the calls so far. Returns the events still live, which should be none.
    Q_INVOKABLE int settle()
    {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        m_service.takeCalls();
        return liveEvents();
    }

private:
    ScriptedTimerService &m_service;
};

class Setup : public QObject {
    Q_OBJECT

public:
    Setup()
    {
        volatile auto registration = &qml_register_types_MMTimer;
        Q_UNUSED(registration)
    }

public slots:
    void qmlEngineAvailable(QQmlEngine *engine)
    {
        engine->rootContext()->setContextProperty(QStringLiteral("service"), &m_control);
    }

private:
    ScriptedTimerService m_service;
    platform::ScopedTimerService m_installed{m_service};
    ServiceControl m_control{m_service};
};

QUICK_TEST_MAIN_WITH_SETUP(qml_mmtimer_service, Setup)

#include "tst_qml_mmtimer_service.moc"
