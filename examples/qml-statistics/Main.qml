import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import MMTimer

// An MMTimer at 1 ms and its statistics, live: pick what becomes of the ticks the GUI thread
// misses, stall the thread to make some, and watch the calls, the ticks, the missed ones and the
// lateness move. The figures notify after every call; the screen copies them ten times a second,
// so that it does not lay out text a thousand times a second.
Window {
    id: window
    width: 600
    height: 380
    visible: true
    title: qsTr("MMTimer's statistics")
    color: "#f4f4f4"

    property int initialPolicy: 0     // main.cpp's --policy
    property bool initialStalls: false // main.cpp's --stalls
    property var shown: ({})
    property int lastMissed: 0
    property real lastIndex: -1

    function refresh() {
        shown = {
            calls: timer.callCount,
            ticks: timer.tickCount,
            missed: timer.missedCount,
            p50: timer.latenessP50,
            p99: timer.latenessP99,
            max: timer.latenessMax,
            index: window.lastIndex,
            lastMissed: window.lastMissed
        }
    }

    MMTimer {
        id: timer
        interval: 1
        repeat: true
        running: true
        missedTickPolicy: policyBox.currentValue
        dropTolerance: 500 // µs
        onTriggered: window.lastIndex = tickIndex
        onTicksMissed: count => window.lastMissed = count
    }

    Timer {
        interval: 1000
        repeat: true
        running: stalls.checked
        onTriggered: window.stall(50)
    }

    Timer {
        interval: 100
        repeat: true
        running: true
        triggeredOnStart: true
        onTriggered: window.refresh()
    }

    function us(value) {
        return qsTr("%1 µs").arg(Number(value).toFixed(1))
    }

    // Holds the GUI thread, as a slow handler or a busy event loop would.
    function stall(ms) {
        const end = Date.now() + ms
        while (Date.now() < end) {
        }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 12

        RowLayout {
            spacing: 12
            Label {
                text: qsTr("Missed ticks")
                font.bold: true
            }
            ComboBox {
                id: policyBox
                Layout.preferredWidth: 170
                currentIndex: window.initialPolicy
                textRole: "text"
                valueRole: "value"
                model: [
                    { text: "Merge", value: MMTimer.Merge },
                    { text: "Burst", value: MMTimer.Burst },
                    { text: "DropLate (0.5 ms)", value: MMTimer.DropLate },
                    { text: "Slip", value: MMTimer.Slip }
                ]
            }
            Button {
                text: qsTr("Stall 50 ms")
                onClicked: window.stall(50)
            }
            CheckBox {
                id: stalls
                text: qsTr("every second")
                checked: window.initialStalls
            }
            Button {
                text: qsTr("Reset")
                onClicked: {
                    timer.resetStatistics()
                    window.lastMissed = 0
                    window.refresh()
                }
            }
        }

        // Rebuilt on each refresh: the rows read the copy only, so no call of the timer lays
        // them out.
        Repeater {
            model: [
                [qsTr("Calls"), String(window.shown.calls)],
                [qsTr("Ticks they stood for"), String(window.shown.ticks)],
                [qsTr("Ticks missed"), String(window.shown.missed)],
                [qsTr("Lateness, median"), window.us(window.shown.p50)],
                [qsTr("Lateness, 99th percentile"), window.us(window.shown.p99)],
                [qsTr("Lateness, largest"), window.us(window.shown.max)],
                [qsTr("Latest tick's index"), String(window.shown.index)],
                [qsTr("Last ticksMissed(count)"), String(window.shown.lastMissed)]
            ]
            delegate: RowLayout {
                id: figure
                required property var modelData
                spacing: 24
                Label {
                    Layout.preferredWidth: 220
                    text: figure.modelData[0]
                }
                Label {
                    font.family: "monospace"
                    font.pixelSize: 18
                    text: figure.modelData[1]
                }
            }
        }

        Label {
            Layout.fillWidth: true
            wrapMode: Text.WordWrap
            color: "#555555"
            text: qsTr("Lateness is each call's start minus its tick's due time; the percentiles read within 0.5 µs, or 1/64 above 64 µs. Merge makes one call for the ticks a stall held back, Burst one per tick, DropLate drops those over its tolerance and counts them missed, Slip starts the schedule again after the late call.")
        }
    }
}
