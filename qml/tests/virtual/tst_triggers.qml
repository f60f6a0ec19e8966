import QtQuick
import QtTest
import MMTimer
import MMTimer.Testing

// When triggered() comes, on virtual time: the counts are exact, and "never again" is checked
// over an hour of virtual time instead of a wait for a witness timer.
TestCase {
    id: testCase
    name: "Triggers"

    readonly property int hour: 60 * 60 * 1000

    Component {
        id: timerComponent
        MMTimer {
            property int count: 0
            property var log: []
            property var at: [] // VirtualTime.elapsed at each trigger
            onTriggered: {
                count++
                at.push(VirtualTime.elapsed)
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

    function init() {
        failOnWarning(/.?/)
        compare(VirtualTime.activeTimers(), 0, "no timer left by an earlier test")
    }

    // It triggers once, at its interval, reading running false in its handler, then tells
    // running's watchers; then never again.
    function test_single_shot() {
        const t = createTemporaryObject(timerComponent, testCase, {interval: 5})
        const from = VirtualTime.elapsed
        t.start()
        VirtualTime.advance(4)
        compare(t.count, 0)
        compare(t.running, true)
        VirtualTime.advance(1)
        compare(t.at, [from + 5])
        compare(t.running, false)
        compare(t.log, ["running=true", "triggered running=false tick", "running=false"])
        VirtualTime.advance(hour)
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
        const from = VirtualTime.elapsed
        t.start()
        VirtualTime.advance(hour)
        compare(t.at, [from + 5, from + 10, from + 15])
        compare(t.running, false)
        compare(t.log, ["running=true", "triggered running=false tick",
                        "triggered running=false tick", "triggered running=false tick",
                        "running=false"])
    }

    // The trigger on start comes from the event loop right after start(), stands for no tick
    // (expirations 0), and does not end a timer that does not repeat: that one triggers twice.
    function test_triggered_on_start_data() {
        return [
            {tag: "repeat", repeat: true, at: [0, 5, 10],
             log: ["running=true", "triggered running=true start",
                   "triggered running=true tick", "triggered running=true tick"]},
            {tag: "once", repeat: false, at: [0, 5],
             log: ["running=true", "triggered running=true start",
                   "triggered running=false tick", "running=false"]},
        ]
    }

    function test_triggered_on_start(data) {
        const t = createTemporaryObject(timerComponent, testCase,
                                        {interval: 5, repeat: data.repeat, triggeredOnStart: true})
        const from = VirtualTime.elapsed
        t.start()
        compare(t.count, 0, "not from inside start()")
        VirtualTime.advance(10)
        t.stop()
        compare(t.at.map(ms => ms - from), data.at)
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
                                        {interval: 2 * hour, triggeredOnStart: true})
        t.start()
        t.stop()
        if (data.again)
            t.start()
        VirtualTime.advance(hour)
        compare(t.count, data.count)
        t.stop()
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
        VirtualTime.advance(3)
        compare(t.count, 3)
        if (!data.inHandler)
            t.stop()
        compare(t.running, false)
        VirtualTime.advance(hour)
        compare(t.count, 3)
    }

    // An interval written while running takes effect at once: a timer of a thousand seconds
    // set to 5 ms triggers 5 ms later.
    function test_interval_written_while_running_takes_effect() {
        const t = createTemporaryObject(timerComponent, testCase,
                                        {interval: 1000000, repeat: true, running: true})
        const from = VirtualTime.elapsed
        t.interval = 5
        VirtualTime.advance(15)
        compare(t.at, [from + 5, from + 10, from + 15])
        compare(t.running, true)
        t.stop()
    }

    function test_binding_drives_running() {
        const item = createTemporaryObject(driven, testCase)
        const t = item.timer
        compare(t.running, false)
        item.go = true
        compare(t.running, true)
        VirtualTime.advance(15)
        compare(t.count, 3)
        item.go = false
        compare(t.running, false)
        VirtualTime.advance(hour)
        compare(t.count, 3)
        item.go = true
        VirtualTime.advance(15)
        compare(t.count, 6, "the binding starts it again")
        item.go = false
    }

    // The engine reports the exception as a warning; the timer goes on triggering.
    function test_throwing_handler_goes_on() {
        ignoreWarning(/handler failed on purpose/)
        const t = createTemporaryObject(throwing, testCase)
        t.start()
        VirtualTime.advance(15)
        compare(t.count, 3)
        compare(t.running, true)
        t.stop()
    }
}
