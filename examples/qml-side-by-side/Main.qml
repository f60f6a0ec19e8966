import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import MMTimer
import SideBySide

// QML's Timer and MMTimer at one period, side by side. Each moves its marker one step per call
// and shows, since it started or the period last changed: the ticks owed (elapsed time over the
// period), its calls, the ticks merged into them (an MMTimer call covers `expirations` ticks, a
// Timer call one), the ticks it missed (owed less those its calls covered), so that owed is
// calls + merged + missed, and the median lateness of its calls, signed.
// MMTimer says each call's lateness from its tick's own due time (`lateness`). QML's Timer says
// no due time: its figure is the call's time less the latest tick at or before it on a grid
// from a stamp taken just before its start, an upper bound (its ticks are due after the stamp).
Window {
    id: window
    width: 760
    height: 340
    visible: true
    title: qsTr("MMTimer beside QML's Timer")
    color: "#f4f4f4"

    property int initialPeriod: 10 // main.cpp's --period
    property real quitAfter: 0 // main.cpp's --seconds; 0: runs until closed
    property int period: slider.value

    // Starts both timers again whenever the period changes, at one moment; each lane's stamp
    // before its timer's start.
    function restartBoth() {
        qmlLane.reset()
        qmlTimer.restart()
        mmLane.reset()
        mmTimer.restart()
    }
    onPeriodChanged: restartBoth()
    Component.onCompleted: restartBoth()

    // One timer's figures; the timer calls tick(covered, lateness) on each call.
    component Lane: QtObject {
        property string title
        property color tint
        property int period // ms
        property string latenessNote // where the lateness is taken from
        property bool upperBound: false
        property real startUs: 0
        property int calls: 0
        property int covered: 0
        // As of the last refresh:
        property int owed: 0
        property int shownCalls: 0
        property int merged: 0
        property int missed: 0
        property real medianUs: 0
        property var lateness: [] // of the latest calls, in µs, a ring of 2000

        function reset() {
            startUs = Clock.nowUs()
            calls = 0
            covered = 0
            owed = 0
            shownCalls = 0
            merged = 0
            missed = 0
            medianUs = 0
            lateness = []
        }

        // The lateness of a call now against the grid from the start stamp: for a timer that
        // says no due time.
        function fromStamp() {
            const elapsed = Clock.nowUs() - startUs
            const periodUs = period * 1000
            return elapsed - Math.floor(elapsed / periodUs) * periodUs
        }

        function tick(ticks, latenessUs) {
            lateness[calls % 2000] = latenessUs
            calls++
            covered += ticks
        }

        // The figures are refreshed a few times a second, not on every call, all at one moment.
        function refresh() {
            owed = Math.floor((Clock.nowUs() - startUs) / (period * 1000))
            shownCalls = calls
            merged = covered - calls
            missed = Math.max(0, owed - covered)
            const sorted = lateness.slice().sort((a, b) => a - b)
            medianUs = sorted.length ? sorted[Math.floor(sorted.length / 2)] : 0
        }

        function summary() {
            return "%1: %2 owed, %3 calls, %4 merged, %5 missed, median lateness %6%7 us"
                .arg(title).arg(owed).arg(shownCalls).arg(merged).arg(missed)
                .arg(upperBound ? "<= " : "").arg(medianUs.toFixed(1))
        }
    }

    Lane {
        id: qmlLane
        title: "QML Timer"
        tint: "#c0392b"
        period: window.period
        upperBound: true
        latenessNote: qsTr("QML's Timer says no due time: lateness from a stamp before its start, an upper bound (\u2264)")
    }
    Lane {
        id: mmLane
        title: "MMTimer"
        tint: "#2471a3"
        period: window.period
        latenessNote: qsTr("lateness from each tick's own due time, signed")
    }

    Timer {
        id: qmlTimer
        interval: window.period
        repeat: true
        onTriggered: qmlLane.tick(1, qmlLane.fromStamp())
    }
    MMTimer {
        id: mmTimer
        interval: window.period
        repeat: true
        onTriggered: mmLane.tick(mmTimer.expirations, mmTimer.lateness)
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

    // A run of a set length says each lane's figures at its end, on the standard error.
    Timer {
        interval: window.quitAfter * 1000
        running: window.quitAfter > 0
        onTriggered: {
            qmlLane.refresh()
            mmLane.refresh()
            console.info(qmlLane.summary())
            console.info(mmLane.summary())
            Qt.quit()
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
                id: lane
                required property Lane modelData
                Layout.fillWidth: true
                spacing: 6

                Label {
                    text: lane.modelData.title
                    font.bold: true
                    font.pixelSize: 16
                    color: lane.modelData.tint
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
                        color: lane.modelData.tint
                        x: 4 + (lane.modelData.calls % track.steps) * (track.width - 36)
                               / (track.steps - 1)
                    }
                }
                GridLayout {
                    columns: 5
                    columnSpacing: 28
                    rowSpacing: 2
                    Label { text: qsTr("ticks owed"); color: "#555" }
                    Label { text: qsTr("calls"); color: "#555" }
                    Label { text: qsTr("merged"); color: "#555" }
                    Label { text: qsTr("missed"); color: "#555" }
                    Label { text: qsTr("median lateness"); color: "#555" }
                    Label {
                        text: lane.modelData.owed
                        font.pixelSize: 18
                    }
                    Label {
                        text: lane.modelData.shownCalls
                        font.pixelSize: 18
                    }
                    Label {
                        text: lane.modelData.merged
                        font.pixelSize: 18
                    }
                    Label {
                        text: lane.modelData.missed
                        font.pixelSize: 18
                    }
                    Label {
                        text: qsTr("%1%2 µs").arg(lane.modelData.upperBound ? "\u2264 " : "")
                                              .arg(lane.modelData.medianUs.toFixed(1))
                        font.pixelSize: 18
                    }
                }
                Label {
                    text: lane.modelData.latenessNote
                    color: "#555"
                    font.italic: true
                }
            }
        }

        Item {
            Layout.fillHeight: true
        }
    }
}
