import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import MMTimer
import SideBySide

// QML's Timer and MMTimer at one period, side by side. Each moves its marker one step per call
// and shows, since it started or the period last changed: the ticks owed (elapsed time over the
// period), its calls, the ticks it missed (owed less those its calls covered; an MMTimer call
// covers `expirations` ticks, a Timer call one) and the median lateness of its calls (a call's
// time less the latest ideal tick, start + k × period, at or before it).
Window {
    id: window
    width: 720
    height: 300
    visible: true
    title: qsTr("MMTimer beside QML's Timer")
    color: "#f4f4f4"

    property int initialPeriod: 10 // main.cpp's --period
    property int period: slider.value

    // Starts both timers again whenever the period changes, at one moment.
    onPeriodChanged: {
        qmlLane.restart()
        mmLane.restart()
    }
    Component.onCompleted: {
        qmlLane.restart()
        mmLane.restart()
    }

    // One timer's figures; the timer calls tick(covered) on each call.
    component Lane: QtObject {
        property string title
        property color tint
        property QtObject timer // the timer it follows
        property real startUs: 0
        property int calls: 0
        property int covered: 0
        // As of the last refresh:
        property int owed: 0
        property int shownCalls: 0
        property int missed: 0
        property real medianUs: 0
        property var lateness: [] // of the latest calls, in µs, a ring of 2000

        function restart() {
            timer.restart()
            startUs = Clock.nowUs()
            calls = 0
            covered = 0
            owed = 0
            shownCalls = 0
            missed = 0
            medianUs = 0
            lateness = []
        }

        function tick(ticks) {
            const elapsed = Clock.nowUs() - startUs
            const periodUs = window.period * 1000
            const latest = Math.floor(elapsed / periodUs) // index of the latest ideal tick
            lateness[calls % 2000] = elapsed - latest * periodUs
            calls++
            covered += ticks
        }

        // The figures are refreshed a few times a second, not on every call, all at one moment.
        function refresh() {
            owed = Math.floor((Clock.nowUs() - startUs) / (window.period * 1000))
            shownCalls = calls
            missed = Math.max(0, owed - covered)
            const sorted = lateness.slice().sort((a, b) => a - b)
            medianUs = sorted.length ? sorted[Math.floor(sorted.length / 2)] : 0
        }
    }

    Lane {
        id: qmlLane
        title: "QML Timer"
        tint: "#c0392b"
        timer: qmlTimer
    }
    Lane {
        id: mmLane
        title: "MMTimer"
        tint: "#2471a3"
        timer: mmTimer
    }

    Timer {
        id: qmlTimer
        interval: window.period
        repeat: true
        onTriggered: qmlLane.tick(1)
    }
    MMTimer {
        id: mmTimer
        interval: window.period
        repeat: true
        onTriggered: mmLane.tick(expirations)
    }

    Timer {
        interval: 250
        repeat: true
        running: true
        onTriggered: {
            qmlLane.refresh()
            mmLane.refresh()
        }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 12

        RowLayout {
            Layout.fillWidth: true
            Label {
                text: qsTr("Period")
                font.bold: true
            }
            Slider {
                id: slider
                Layout.fillWidth: true
                from: 1
                to: 100
                stepSize: 1
                snapMode: Slider.SnapAlways
                value: window.initialPeriod
            }
            Label {
                text: qsTr("%1 ms").arg(window.period)
                Layout.preferredWidth: 60
                horizontalAlignment: Text.AlignRight
            }
        }

        Repeater {
            model: [qmlLane, mmLane]
            delegate: ColumnLayout {
                required property var modelData
                Layout.fillWidth: true
                spacing: 6

                Label {
                    text: modelData.title
                    font.bold: true
                    font.pixelSize: 16
                    color: modelData.tint
                }
                // The track: the marker moves one step per call and wraps around.
                Rectangle {
                    id: track
                    Layout.fillWidth: true
                    height: 36
                    color: "white"
                    border.color: "#c8c8c8"
                    readonly property int steps: 100
                    Rectangle {
                        width: 28
                        height: 28
                        y: 4
                        radius: 4
                        color: modelData.tint
                        x: 4 + (modelData.calls % track.steps) * (track.width - 36)
                               / (track.steps - 1)
                    }
                }
                GridLayout {
                    columns: 4
                    columnSpacing: 28
                    rowSpacing: 2
                    Label { text: qsTr("ticks owed"); color: "#555" }
                    Label { text: qsTr("calls"); color: "#555" }
                    Label { text: qsTr("missed"); color: "#555" }
                    Label { text: qsTr("median lateness"); color: "#555" }
                    Label {
                        text: modelData.owed
                        font.pixelSize: 18
                    }
                    Label {
                        text: modelData.shownCalls
                        font.pixelSize: 18
                    }
                    Label {
                        text: modelData.missed
                        font.pixelSize: 18
                    }
                    Label {
                        text: qsTr("%1 µs").arg(Math.round(modelData.medianUs))
                        font.pixelSize: 18
                    }
                }
            }
        }

        Item {
            Layout.fillHeight: true
        }
    }
}
