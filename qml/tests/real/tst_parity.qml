import QtQuick
import QtTest
import MMTimer

// Switching from QML's Timer is a one-word change: the same scenes, played on a Timer and on an
// MMTimer, give the same sequence of signals and values. Not played here: a timer that does not
// repeat, started again from its own handler. Timer then notifies runningChanged twice, reading
// true both times; MMTimer not at all, as running never changed for those who watch it
// (virtual/tst_triggers.qml).
TestCase {
    id: testCase
    name: "Parity"

    Component {
        id: qmlTimer
        Timer {
            property int count: 0
        }
    }

    Component {
        id: mmTimer
        MMTimer {
            property int count: 0
        }
    }

    // A timer declared in an item reads it as its parent, as a binding on it does.
    Component {
        id: qmlTimerInItem
        Item {
            readonly property var timer: inner
            Timer {
                id: inner
                interval: 100000
                running: parent.visible
            }
        }
    }

    Component {
        id: mmTimerInItem
        Item {
            readonly property var timer: inner
            MMTimer {
                id: inner
                interval: 100000
                running: parent.visible
            }
        }
    }

    // Each scene: the properties the timer is made with, what is done to it, and when it is over.
    readonly property var scenes: ({
        "single shot": {
            properties: {interval: 10},
            act: t => t.start(),
            done: t => t.count === 1 && !t.running,
        },
        "single shot, triggered on start": {
            properties: {interval: 10, triggeredOnStart: true},
            act: t => t.start(),
            done: t => t.count === 2 && !t.running,
        },
        "single shot, running written while built": {
            properties: {interval: 10, running: true},
            act: t => {},
            done: t => t.count === 1 && !t.running,
        },
        "repeating, stopped from its handler": {
            properties: {interval: 10, repeat: true},
            onTriggered: t => {
                if (t.count === 2)
                    t.stop()
            },
            act: t => t.start(),
            done: t => t.count === 2 && !t.running,
        },
        "restart() while running": {
            properties: {interval: 100000, running: true},
            act: t => t.restart(),
            done: t => t.running,
        },
        "start() when running, stop() when stopped": {
            properties: {interval: 100000},
            act: t => {
                t.start()
                t.start()
                t.stop()
                t.stop()
            },
            done: t => !t.running,
        },
        "same values written again": {
            properties: {interval: 100000, repeat: true, running: true},
            act: t => {
                t.interval = 100000
                t.repeat = true
                t.running = true
                t.triggeredOnStart = false
            },
            done: t => t.running,
        },
    })

    // Plays a scene and returns what was seen: every signal, in order, with the values read.
    function play(component, scene) {
        const t = createTemporaryObject(component, testCase, scene.properties)
        const log = []
        for (const p of ["interval", "running", "repeat", "triggeredOnStart"])
            t[p + "Changed"].connect(() => log.push(p + "=" + t[p]))
        t.triggered.connect(() => {
            t.count++
            log.push("triggered running=" + t.running)
            if (scene.onTriggered)
                scene.onTriggered(t)
        })
        scene.act(t)
        tryVerify(() => scene.done(t), 30000, "the scene ends")
        t.stop()
        return log
    }

    function test_same_as_qml_timer_data() {
        return Object.keys(scenes).map(name => ({tag: name, scene: scenes[name]}))
    }

    function test_parent_in_a_binding() {
        const seen = component => {
            const item = createTemporaryObject(component, null)
            const log = ["parent is the item " + (item.timer.parent === item),
                         "running " + item.timer.running]
            item.visible = false
            log.push("running " + item.timer.running)
            return log
        }
        compare(seen(mmTimerInItem), seen(qmlTimerInItem))
        compare(seen(qmlTimerInItem), ["parent is the item true", "running true", "running false"])
    }

    function test_same_as_qml_timer(data) {
        const expected = play(qmlTimer, data.scene)
        compare(play(mmTimer, data.scene), expected)
    }
}
