// The MMTimer QML type on virtual time, advanced from Qt Quick Test cases (qml/): the
// VirtualTime lives as long as the test program and is QML's singleton MMTimer.Testing's
// VirtualTime, as the public header shows a user's test to do it.
#include <mmtimer/VirtualTime.h>

#include <QQmlEngine>
#include <QtQuickTest>

// Defined by the module's type registration: referring to it links the registration in, and
// the module is then known to the engine without its plugin.
extern void qml_register_types_MMTimer();

class Setup : public QObject {
    Q_OBJECT

public:
    Setup()
    {
        qml_register_types_MMTimer();
        qmlRegisterSingletonInstance("MMTimer.Testing", 1, 0, "VirtualTime", &m_time);
    }

private:
    mmtimer::testing::VirtualTime m_time;
};

QUICK_TEST_MAIN_WITH_SETUP(tst_virtualtime_qml, Setup)
#include "tst_virtualtime_qml.moc"
