// The QML tests in qml/, on virtual time: one VirtualTime for the whole run, which QML reaches
// as the singleton VirtualTime of MMTimer.Testing.
#include <mmtimer/VirtualTime.h>

#include <QQmlEngine>
#include <QtQuickTest>

class Setup : public QObject {
    Q_OBJECT

public:
    Setup() { qmlRegisterSingletonInstance("MMTimer.Testing", 1, 0, "VirtualTime", &m_time); }

private:
    mmtimer::testing::VirtualTime m_time;
};

QUICK_TEST_MAIN_WITH_SETUP(schedule, Setup)
#include "tst_schedule_qml.moc"
