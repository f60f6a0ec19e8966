import QtQml
import MMTimer

// Every property, the signal and a method of MMTimer, which qmllint must know from the module's
// type description. The program ends after 20 calls, with 0 when they stood for at least as many
// ticks.
QtObject {
    id: root
    property int calls: 0
    property int ticks: 0

    property MMTimer timer: MMTimer {
        interval: 5
        repeat: true
        triggeredOnStart: false
        lead: 0
        onTriggered: {
            root.calls++
            root.ticks += expirations
            if (root.calls === 20) {
                stop()
                Qt.exit(root.ticks >= root.calls ? 0 : 1)
            }
        }
    }

    Component.onCompleted: timer.start()
}
