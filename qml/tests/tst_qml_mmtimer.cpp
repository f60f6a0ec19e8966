// The MMTimer QML type on the real timer service, loaded as a program loads it: from an import
// directory, through its plugin, or, in a static build, linked in. The test cases are the QML
// files in real/.
#include <QQmlEngine>
#include <QtQuickTest>

class Setup : public QObject {
    Q_OBJECT

public slots:
    void qmlEngineAvailable([[maybe_unused]] QQmlEngine *engine)
    {
#ifdef MMTIMER_QML_IMPORT_DIR
        engine->addImportPath(MMTIMER_QML_IMPORT_DIR);
#endif
    }
};

QUICK_TEST_MAIN_WITH_SETUP(qml_mmtimer, Setup)

#include "tst_qml_mmtimer.moc"
