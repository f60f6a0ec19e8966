import QtQuick
import QtTest
import MMTimer

// The MMTimer type on the scripted service (`service`): failures become warnings and leave it
// stopped, ticks are accounted for, and each change makes exactly the service calls it should.
// Ticks are fired by the test, so every count here is exact.
TestCase {
    id: testCase
    name: "Service"

    Component {
        id: timerComponent
        MMTimer {
            property int count: 0
            property var seen: []      // expirations of each call
            property var liveInHandler: []
            onTriggered: {
                count++
                seen.push(expirations)
                liveInHandler.push(service.liveEvents())
            }
        }
    }

    function init() {
        compare(service.settle(), 0, "no event left by an earlier test")
        failOnWarning(/.?/)
    }

    function countChanges(timer) {
        const changes = {running: 0, interval: 0}
        timer.runningChanged.connect(() => changes.running++)
        timer.intervalChanged.connect(() => changes.interval++)
        return changes
    }

    // Every way of starting, against every failure of the service on the way: a warning naming
    // the error, running false, no event left, and a later start works.
    function test_failed_start_data() {
        const failures = [
            {name: "timeGetDevCaps", op: "GetDevCaps", result: 1,
             error: "EMMTimerInvalidID: <timeGetDevCaps> Error !!"},
            {name: "timeBeginPeriod out of range", op: "BeginPeriod", result: 97,
             error: "EMMTimerNoCanDo: Resolution specified in uPeriod is out of range."},
            {name: "timeBeginPeriod", op: "BeginPeriod", result: 5,
             error: "EMMTimerInvalidID: <timeBeginPeriod> Error !!"},
            {name: "timeSetEvent", op: "SetEvent", result: 0,
             error: "EMMTimerInvalidID: <timeSetEvent> Error !!"},
        ]
        const ways = ["start()", "restart()", "running = true", "running written while built",
                      "start() after an earlier run"]
        const rows = []
        for (const f of failures)
            for (const way of ways)
                rows.push({tag: f.name + ", " + way, op: f.op, result: f.result, error: f.error,
                           way: way})
        return rows
    }

    function test_failed_start(data) {
        const warning = new RegExp("could not start, so it is not running: "
                                   + data.error.replace(/[.*+?^${}()|[\]\\<>!]/g, "\\$&") + "$")
        let t
        if (data.way === "running written while built") {
            service.script(data.op, data.result)
            ignoreWarning(warning)
            t = createTemporaryObject(timerComponent, testCase, {interval: 10, running: true})
        } else {
            t = createTemporaryObject(timerComponent, testCase, {interval: 10})
            if (data.way === "start() after an earlier run") {
                t.start()
                t.stop()
            }
            const changes = countChanges(t)
            service.script(data.op, data.result)
            ignoreWarning(warning)
            if (data.way === "running = true")
                t.running = true
            else if (data.way === "restart()")
                t.restart()
            else
                t.start()
            compare(changes.running, 0, "running never read true")
        }
        compare(t.running, false)
        compare(service.liveEvents(), 0)
        t.start()
        compare(t.running, true, "a later start works")
        compare(service.liveEvents(), 1)
    }

    // A failed stop is a warning; running is false, and the ticks of the event that went on are
    // ignored, even those already queued.
    function test_failed_stop_data() {
        return [{tag: "stop()", call: t => t.stop()},
                {tag: "running = false", call: t => { t.running = false }}]
    }

    function test_failed_stop(data) {
        const t = createTemporaryObject(timerComponent, testCase,
                                        {interval: 10, repeat: true, running: true})
        const changes = countChanges(t)
        compare(service.fire(2), 1)
        service.script("KillEvent", 11)
        ignoreWarning(new RegExp("could not stop its event, whose ticks are now ignored: "
                                 + "EMMTimerInvalidParam: "
                                 + "Specified timer event does not exist\\.$"))
        data.call(t)
        compare(t.running, false)
        compare(changes.running, 1)
        verify(service.deliverPosted())
        compare(t.count, 0)
    }

    // A change while running stops the event and starts a new one, so the timing restarts
    // from the change; the same value, or any change while stopped, calls nothing.
    function test_change_restarts_the_event_data() {
        const restart = ["timeKillEvent(#)", "timeEndPeriod(10)", "timeGetDevCaps",
                         "timeBeginPeriod(10)", "timeSetEvent(10,10,1)"]
        return [
            {tag: "interval", property: "interval", value: 20, running: true,
             calls: ["timeKillEvent(#)", "timeEndPeriod(10)", "timeGetDevCaps",
                     "timeBeginPeriod(20)", "timeSetEvent(20,20,1)"]},
            {tag: "repeat", property: "repeat", value: false, running: true, calls: restart},
            {tag: "triggeredOnStart", property: "triggeredOnStart", value: true, running: true,
             calls: restart},
            {tag: "lead", property: "lead", value: 300, running: true,
             calls: ["timeKillEvent(#)", "timeEndPeriod(10)", "timeGetDevCaps",
                     "timeBeginPeriod(10)", "timeSetEventLead(10,10,1,300)"]},
            {tag: "interval, same", property: "interval", value: 10, running: true, calls: []},
            {tag: "lead, stopped", property: "lead", value: 300, running: false, calls: []},
            {tag: "repeat, same", property: "repeat", value: true, running: true, calls: []},
            {tag: "interval, stopped", property: "interval", value: 20, running: false,
             calls: []},
            {tag: "repeat, stopped", property: "repeat", value: false, running: false,
             calls: []},
        ]
    }

    function test_change_restarts_the_event(data) {
        const t = createTemporaryObject(timerComponent, testCase, {interval: 10, repeat: true})
        if (data.running)
            t.start()
        service.takeCalls()
        t[data.property] = data.value
        const calls = service.takeCalls().map(c => c.replace(/^timeKillEvent\(\d+\)$/,
                                                             "timeKillEvent(#)"))
        compare(calls, data.calls)
        compare(t.running, data.running)
        compare(service.liveEvents(), data.running ? 1 : 0)
    }

    // A change whose restart fails leaves the new value and running false, both notified.
    function test_failed_restart_on_change() {
        const t = createTemporaryObject(timerComponent, testCase,
                                        {interval: 10, repeat: true, running: true})
        const changes = countChanges(t)
        service.script("SetEvent", 0)
        ignoreWarning(new RegExp("could not start, so it is not running: "
                                 + "EMMTimerInvalidID: <timeSetEvent> Error !!$"))
        t.interval = 20
        compare(t.interval, 20)
        compare(t.running, false)
        compare(changes, {running: 1, interval: 1})
        compare(service.liveEvents(), 0)
    }

    // The interval the service is asked for: at least its shortest period, at most its longest;
    // interval reads back what was written.
    function test_period_asked_for_data() {
        return [
            {tag: "0", interval: 0, period: 1},
            {tag: "negative", interval: -5, period: 1},
            {tag: "1", interval: 1, period: 1},
            {tag: "7", interval: 7, period: 7},
            {tag: "default", interval: 1000, period: 1000},
            {tag: "beyond the longest", interval: 2000000, period: 1000000},
        ]
    }

    function test_period_asked_for(data) {
        const t = createTemporaryObject(timerComponent, testCase, {interval: data.interval})
        t.start()
        const calls = service.takeCalls()
        const p = data.period
        compare(calls, ["timeGetDevCaps", "timeBeginPeriod(" + p + ")",
                        "timeSetEvent(" + p + "," + p + ",1)"])
        compare(t.interval, data.interval)
    }

    // Ticks that pile up before the event loop gets to them make one call, whose expirations
    // says how many; the calls' expirations add up to the ticks fired.
    function test_merged_ticks_data() {
        return [{tag: "1 each time", bursts: [1, 1, 1]},
                {tag: "3 then 1", bursts: [3, 1]},
                {tag: "10, 2, 5", bursts: [10, 2, 5]}]
    }

    function test_merged_ticks(data) {
        const t = createTemporaryObject(timerComponent, testCase,
                                        {interval: 10, repeat: true, running: true})
        for (const n of data.bursts) {
            compare(service.fire(n), 1)
            verify(service.deliverPosted())
        }
        compare(t.seen, data.bursts)
        compare(t.expirations, 0, "0 outside a handler")
        compare(t.running, true)
    }

    // A timer that does not repeat makes one call for all the ticks that piled up, and its event
    // is gone before the handler runs.
    function test_single_shot_merges_and_stops_first() {
        const t = createTemporaryObject(timerComponent, testCase, {interval: 10})
        const changes = countChanges(t)
        t.start()
        compare(service.fire(3), 1)
        verify(service.deliverPosted())
        compare(t.seen, [3])
        compare(t.liveInHandler, [0])
        compare(t.running, false)
        compare(changes.running, 2)
    }

    // Once stop() has returned, ticks already queued never trigger.
    function test_stop_drops_queued_ticks() {
        const t = createTemporaryObject(timerComponent, testCase,
                                        {interval: 10, repeat: true, running: true})
        compare(service.fire(2), 1)
        t.stop()
        verify(service.deliverPosted())
        compare(t.count, 0)
        t.start()
        compare(service.fire(1), 1)
        verify(service.deliverPosted())
        compare(t.seen, [1], "a new run counts only its own ticks")
    }

    // The trigger on start stands for no tick; the first tick's call stands for one.
    function test_trigger_on_start_counts_no_tick() {
        const t = createTemporaryObject(timerComponent, testCase,
                                        {interval: 10, repeat: true, triggeredOnStart: true})
        t.start()
        tryCompare(t, "count", 1, 30000)
        compare(service.fire(1), 1)
        verify(service.deliverPosted())
        compare(t.seen, [0, 1])
    }

    // running written while built starts the event once, with the interval written after it.
    function test_running_written_while_built_starts_once() {
        const t = createTemporaryObject(timerComponent, testCase,
                                        {running: true, interval: 10, repeat: true})
        compare(t.running, true)
        compare(service.takeCalls(), ["timeGetDevCaps", "timeBeginPeriod(10)",
                                      "timeSetEvent(10,10,1)"])
        compare(service.liveEvents(), 1)
    }
}
