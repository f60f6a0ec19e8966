import QtQuick
import QtTest
import MMTimer

// When triggered() comes, on the real service. Where something must not happen, a second timer
// is the witness: the test waits until it has triggered many times, never a set time.
TestCase {
    id: testCase
    name: "Triggers"

    Component {
        id: timerComponent
        MMTimer {
            property int count: 0
            property var log: []
            onTriggered: {
                count++
                log.push("triggered running=" + running + (expirations > 0 ? " tick" : " start"))
            }
            onRunningChanged: log.push("running=" + running)
        }
    }

    Component {
        id: driven
        Item {
            id: owner
            property bool go: false
            property alias timer: boundTimer
            MMTimer {
                id: boundTimer
                property int count: 0
                interval: 5
                repeat: true
                running: owner.go
                onTriggered: count++
            }
        }
    }

    Component {
        id: throwing
        MMTimer {
            property int count: 0
            interval: 5
            repeat: true
            onTriggered: {
                count++
                if (count === 1)
                    throw new Error("handler failed on purpose")
            }
        }
    }

    // Runs a 5 ms timer until it has triggered `ticks` times.
    function witness(ticks) {
        const w = createTemporaryObject(timerComponent, testCase,
                                        {interval: 5, repeat: true, running: true})
        tryVerify(() => w.count >= ticks, 30000, "the witness timer triggers")
        w.stop()
    }

    function init() {
        failOnWarning(/.?/)
    }

    // It triggers once, reading running false in its handler, then tells running's watchers.
    function test_single_shot() {
        const t = createTemporaryObject(timerComponent, testCase, {interval: 5})
        t.start()
        tryCompare(t, "running", false, 30000)
        compare(t.log, ["running=true", "triggered running=false tick", "running=false"])
        witness(20)
        compare(t.count, 1)
    }

    // start() in the handler of the last trigger runs it again, and running's watchers, who
    // never saw it stop, are not told anything until it really stops.
    function test_single_shot_started_again_from_its_handler() {
        const t = createTemporaryObject(timerComponent, testCase, {interval: 5})
        t.triggered.connect(() => {
            if (t.count < 3)
                t.start()
        })
        t.start()
        tryCompare(t, "count", 3, 30000)
        tryCompare(t, "running", false, 30000)
        compare(t.log, ["running=true", "triggered running=false tick",
                        "triggered running=false tick", "triggered running=false tick",
                        "running=false"])
    }

    // The trigger on start comes from the event loop right after start(), stands for no tick
    // (expirations 0), and does not end a timer that does not repeat: that one triggers twice.
    function test_triggered_on_start_data() {
        return [
            {tag: "repeat", repeat: true, count: 3,
             log: ["running=true", "triggered running=true start",
                   "triggered running=true tick", "triggered running=true tick"]},
            {tag: "once", repeat: false, count: 2,
             log: ["running=true", "triggered running=true start",
                   "triggered running=false tick", "running=false"]},
        ]
    }

    function test_triggered_on_start(data) {
        const t = createTemporaryObject(timerComponent, testCase,
                                        {interval: 5, repeat: data.repeat, triggeredOnStart: true})
        t.start()
        compare(t.count, 0, "not from inside start()")
        tryVerify(() => t.count >= data.count, 30000)
        t.stop()
        compare(t.log.slice(0, data.log.length), data.log)
    }

    // A stop before the trigger on start has come drops it, even when started again at once
    // (the new start has a trigger of its own).
    function test_stop_drops_the_trigger_on_start_data() {
        return [{tag: "stop()", again: false, count: 0},
                {tag: "stop(), start()", again: true, count: 1}]
    }

    function test_stop_drops_the_trigger_on_start(data) {
        const t = createTemporaryObject(timerComponent, testCase,
                                        {interval: 100000, triggeredOnStart: true})
        t.start()
        t.stop()
        if (data.again)
            t.start()
        witness(10)
        compare(t.count, data.count)
    }

    // No trigger after stop() returns, even from a stop in the handler.
    function test_no_trigger_after_stop_data() {
        return [{tag: "from outside", inHandler: false}, {tag: "from the handler", inHandler: true}]
    }

    function test_no_trigger_after_stop(data) {
        const t = createTemporaryObject(timerComponent, testCase, {interval: 1, repeat: true})
        if (data.inHandler)
            t.triggered.connect(() => {
                if (t.count === 3)
                    t.stop()
            })
        t.start()
        tryVerify(() => t.count >= 3, 30000)
        if (!data.inHandler)
            t.stop()
        compare(t.running, false)
        const stoppedAt = t.count
        witness(20)
        compare(t.count, stoppedAt)
    }

    // An interval written while running takes effect at once: a timer of a thousand seconds
    // set to 5 ms triggers.
    function test_interval_written_while_running_takes_effect() {
        const t = createTemporaryObject(timerComponent, testCase,
                                        {interval: 1000000, repeat: true, running: true})
        t.interval = 5
        tryVerify(() => t.count >= 3, 30000)
        compare(t.running, true)
    }

    function test_binding_drives_running() {
        const item = createTemporaryObject(driven, testCase)
        const t = item.timer
        compare(t.running, false)
        item.go = true
        compare(t.running, true)
        tryVerify(() => t.count >= 3, 30000)
        item.go = false
        compare(t.running, false)
        const stoppedAt = t.count
        witness(10)
        compare(t.count, stoppedAt)
        item.go = true
        tryVerify(() => t.count >= stoppedAt + 3, 30000, "the binding starts it again")
    }

    // The engine reports the exception as a warning; the timer goes on triggering.
    function test_throwing_handler_goes_on() {
        ignoreWarning(/handler failed on purpose/)
        const t = createTemporaryObject(throwing, testCase)
        t.start()
        tryVerify(() => t.count >= 3, 30000)
        compare(t.running, true)
    }
}
