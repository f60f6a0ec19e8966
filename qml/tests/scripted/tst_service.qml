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

    // Every way of starting, against every failure of the service on the way: one QML warning
    // naming the call and its result (no C++ warning besides: init() fails on any other), running
    // false, no event left, and a later start works.
    function test_failed_start_data() {
        const failures = [
            {name: "timeGetDevCaps", op: "GetDevCaps", result: 1,
             error: "timeGetDevCaps failed (1)"},
            {name: "timeBeginPeriod out of range", op: "BeginPeriod", result: 97,
             error: "timeBeginPeriod(10) failed (97)"},
            {name: "timeBeginPeriod", op: "BeginPeriod", result: 5,
             error: "timeBeginPeriod(10) failed (5)"},
            {name: "timeSetEventNs", op: "SetEvent", result: 0,
             error: "timeSetEventNs failed"},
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

    // A failed stop is a QML warning naming the call; running is false, and the ticks already
    // queued are ignored.
    function test_failed_stop_data() {
        const failures = [{name: "timeKillEvent", op: "KillEvent", result: 11,
                           error: "timeKillEvent\\(\\d+\\) failed \\(11\\)"},
                          {name: "timeEndPeriod", op: "EndPeriod", result: 97,
                           error: "timeEndPeriod\\(10\\) failed \\(97\\)"}]
        const ways = [{name: "stop()", call: t => t.stop()},
                      {name: "running = false", call: t => { t.running = false }}]
        const rows = []
        for (const f of failures)
            for (const way of ways)
                rows.push({tag: f.name + ", " + way.name, op: f.op, result: f.result,
                           error: f.error, call: way.call})
        return rows
    }

    function test_failed_stop(data) {
        const t = createTemporaryObject(timerComponent, testCase,
                                        {interval: 10, repeat: true, running: true})
        const changes = countChanges(t)
        compare(service.fire(2), 1)
        service.script(data.op, data.result)
        ignoreWarning(new RegExp("while stopping its event: " + data.error + "$"))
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
                         "timeBeginPeriod(10)", "timeSetEventNs(10000000,0)"]
        return [
            {tag: "interval", property: "interval", value: 20, running: true,
             calls: ["timeKillEvent(#)", "timeEndPeriod(10)", "timeGetDevCaps",
                     "timeBeginPeriod(20)", "timeSetEventNs(20000000,0)"]},
            {tag: "repeat", property: "repeat", value: false, running: true, calls: restart},
            {tag: "triggeredOnStart", property: "triggeredOnStart", value: true, running: true,
             calls: restart},
            {tag: "lead", property: "lead", value: 300, running: true,
             calls: ["timeKillEvent(#)", "timeEndPeriod(10)", "timeGetDevCaps",
                     "timeBeginPeriod(10)", "timeSetEventNs(10000000,300000)"]},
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
        ignoreWarning(/could not start, so it is not running: timeSetEventNs failed$/)
        t.interval = 20
        compare(t.interval, 20)
        compare(t.running, false)
        compare(changes, {running: 1, interval: 1})
        compare(service.liveEvents(), 0)
    }

    // The period the service is asked for, in nanoseconds: 1 ms for an interval of 0 or less
    // (without a warning: init() fails on any), the interval itself otherwise, however long; the
    // resolution raised is the period's whole milliseconds, within the service's range (1 to
    // 1,000,000). interval reads back what was written.
    function test_period_asked_for_data() {
        return [
            {tag: "0", interval: 0, resolution: 1, periodNs: "1000000"},
            {tag: "negative", interval: -5, resolution: 1, periodNs: "1000000"},
            {tag: "1", interval: 1, resolution: 1, periodNs: "1000000"},
            {tag: "7", interval: 7, resolution: 7, periodNs: "7000000"},
            {tag: "default", interval: 1000, resolution: 1000, periodNs: "1000000000"},
            {tag: "beyond the service's longest resolution", interval: 2000000,
             resolution: 1000000, periodNs: "2000000000000"},
            {tag: "an hour", interval: 3600000, resolution: 1000000,
             periodNs: "3600000000000"},
            {tag: "INT_MAX", interval: 2147483647, resolution: 1000000,
             periodNs: "2147483647000000"},
        ]
    }

    function test_period_asked_for(data) {
        const t = createTemporaryObject(timerComponent, testCase, {interval: data.interval})
        t.start()
        compare(t.running, true)
        compare(service.takeCalls(), ["timeGetDevCaps", "timeBeginPeriod(" + data.resolution + ")",
                                      "timeSetEventNs(" + data.periodNs + ",0)"])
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

    // A timer that does not repeat is an event of one tick: the service fires it once, one call
    // stands for that tick, and its event is gone before the handler runs.
    function test_single_shot_is_one_tick_and_stops_first() {
        const t = createTemporaryObject(timerComponent, testCase, {interval: 10})
        const changes = countChanges(t)
        t.start()
        compare(service.fire(1), 1)
        compare(service.fire(2), 0, "a single shot's event fires once")
        verify(service.deliverPosted())
        compare(t.seen, [1])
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

    // Deleting a running timer kills its event, and its ticks already queued trigger nothing. A
    // kill that fails then is a QML warning, as any stop's.
    function test_deletion_data() {
        return [{tag: "kill succeeds", fail: false}, {tag: "kill fails", fail: true}]
    }

    function test_deletion(data) {
        const t = timerComponent.createObject(testCase,
                                              {interval: 10, repeat: true, running: true})
        let triggered = 0
        t.triggered.connect(() => triggered++)
        compare(service.fire(2), 1)
        if (data.fail) {
            service.script("KillEvent", 11)
            ignoreWarning(/while stopping its event: timeKillEvent\(\d+\) failed \(11\)$/)
        }
        t.destroy()
        compare(service.settle(), 0, "no event left")
        verify(service.deliverPosted())
        compare(triggered, 0)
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
                                      "timeSetEventNs(10000000,0)"])
        compare(service.liveEvents(), 1)
    }

    // The missed-tick policy and the statistics, as QML reads them: each property notifies a
    // real change only, the statistics count the calls and ticks and notify after each call,
    // and a reset clears them.
    function test_policy_and_statistics() {
        const t = createTemporaryObject(timerComponent, testCase, {interval: 10, repeat: true})
        compare(t.missedTickPolicy, MMTimer.Merge)
        compare(t.burstLimit, 16)
        compare(t.dropTolerance, 1000)
        const changes = {policy: 0, limit: 0, tolerance: 0, statistics: 0}
        t.missedTickPolicyChanged.connect(() => changes.policy++)
        t.burstLimitChanged.connect(() => changes.limit++)
        t.dropToleranceChanged.connect(() => changes.tolerance++)
        t.statisticsChanged.connect(() => changes.statistics++)
        for (const policy of [MMTimer.Burst, MMTimer.Burst, MMTimer.DropLate, MMTimer.Slip,
                              MMTimer.Merge])
            t.missedTickPolicy = policy
        t.burstLimit = 3
        t.burstLimit = 3
        t.burstLimit = 0 // taken as 1
        t.dropTolerance = 250
        t.dropTolerance = -5 // taken as 0
        compare(changes, {policy: 4, limit: 2, tolerance: 2, statistics: 0})
        compare(t.burstLimit, 1)
        compare(t.dropTolerance, 0)

        t.start()
        compare(service.fire(3), 1)
        verify(service.deliverPosted())
        compare(t.seen, [3])
        compare([t.callCount, t.tickCount, t.missedCount], [1, 3, 0])
        compare(changes.statistics, 1)
        compare(t.tickIndex, -1) // outside a call
        t.resetStatistics()
        compare([t.callCount, t.tickCount, t.latenessMax], [0, 0, 0])
        compare(changes.statistics, 2)
    }
}
