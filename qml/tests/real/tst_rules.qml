import QtQuick
import QtTest
import MMTimer

// The properties and start(), stop() and restart() by QML Timer's rules, on the real service.
TestCase {
    id: testCase
    name: "Rules"

    Component {
        id: timerComponent
        MMTimer {
            property int count: 0
            onTriggered: count++
        }
    }

    // running: true is written first, before the interval it must start with.
    Component {
        id: declaredRunning
        MMTimer {
            property int count: 0
            running: true
            interval: 5
            repeat: true
            onTriggered: count++
        }
    }

    // Every change signal of a timer, in order, with the value read when it came.
    function record(timer) {
        const log = []
        for (const p of ["interval", "running", "repeat", "triggeredOnStart", "lead"])
            timer[p + "Changed"].connect(() => log.push(p + "=" + timer[p]))
        return log
    }

    function init() {
        failOnWarning(/.?/)
    }

    function test_defaults() {
        const t = createTemporaryObject(timerComponent, testCase)
        compare(t.interval, 1000)
        compare(t.running, false)
        compare(t.repeat, false)
        compare(t.triggeredOnStart, false)
        compare(t.expirations, 0)
        compare(t.lead, 0)
    }

    function test_writes_notify_real_changes_only_data() {
        const rows = []
        for (const running of [false, true]) {
            const when = running ? ", running" : ", stopped"
            rows.push({tag: "interval, same" + when, running: running, property: "interval",
                       value: 100000, notified: []})
            rows.push({tag: "interval, new" + when, running: running, property: "interval",
                       value: 250000, notified: ["interval=250000"]})
            rows.push({tag: "interval, 0" + when, running: running, property: "interval",
                       value: 0, notified: ["interval=0"]})
            rows.push({tag: "running, same" + when, running: running, property: "running",
                       value: running, notified: []})
            rows.push({tag: "running, new" + when, running: running, property: "running",
                       value: !running, notified: ["running=" + !running]})
            rows.push({tag: "lead, same" + when, running: running, property: "lead",
                       value: 0, notified: []})
            rows.push({tag: "lead, new" + when, running: running, property: "lead",
                       value: 300, notified: ["lead=300"]})
            for (const p of ["repeat", "triggeredOnStart"]) {
                rows.push({tag: p + ", same" + when, running: running, property: p,
                           value: false, notified: []})
                rows.push({tag: p + ", new" + when, running: running, property: p,
                           value: true, notified: [p + "=true"]})
            }
        }
        return rows
    }

    function test_writes_notify_real_changes_only(data) {
        const t = createTemporaryObject(timerComponent, testCase,
                                        {interval: 100000, running: data.running})
        compare(t.running, data.running)
        const log = record(t)
        t[data.property] = data.value
        compare(t[data.property], data.value)
        compare(log, data.notified)
        compare(t.running, data.property === "running" ? data.value : data.running)
    }

    // lead is microseconds from 0 to 1000: a value outside reads back clamped.
    function test_lead_is_clamped_data() {
        return [{tag: "negative", value: -5, read: 0}, {tag: "1000", value: 1000, read: 1000},
                {tag: "beyond", value: 5000, read: 1000}]
    }

    function test_lead_is_clamped(data) {
        const t = createTemporaryObject(timerComponent, testCase, {interval: 100000})
        t.lead = data.value
        compare(t.lead, data.read)
    }

    function test_start_stop_restart_data() {
        return [
            {tag: "start() when stopped", running: false, call: "start", after: true,
             notified: ["running=true"]},
            {tag: "start() when running", running: true, call: "start", after: true,
             notified: []},
            {tag: "stop() when running", running: true, call: "stop", after: false,
             notified: ["running=false"]},
            {tag: "stop() when stopped", running: false, call: "stop", after: false,
             notified: []},
            {tag: "restart() when stopped", running: false, call: "restart", after: true,
             notified: ["running=true"]},
            {tag: "restart() when running", running: true, call: "restart", after: true,
             notified: ["running=false", "running=true"]},
        ]
    }

    function test_start_stop_restart(data) {
        const t = createTemporaryObject(timerComponent, testCase,
                                        {interval: 100000, running: data.running})
        const log = record(t)
        t[data.call]()
        compare(t.running, data.after)
        compare(log, data.notified)
    }

    // Written while the object is built, running takes effect once interval and repeat have
    // their values: it keeps triggering, at 5 ms, not once after the default second.
    function test_running_written_while_built_starts_when_complete() {
        const t = createTemporaryObject(declaredRunning, testCase)
        compare(t.running, true)
        tryVerify(() => t.count >= 3, 30000, "triggers at the declared interval")
        compare(t.running, true)
    }

    // QML's Timer triggers as soon as it can at 0; this one runs at 1 ms, as mmtimer::Timer's
    // interval 0 does, and reads back what was written.
    function test_interval_zero_or_less_triggers_data() {
        return [{tag: "0", interval: 0}, {tag: "-20", interval: -20}]
    }

    function test_interval_zero_or_less_triggers(data) {
        const t = createTemporaryObject(timerComponent, testCase,
                                        {interval: data.interval, repeat: true, running: true})
        tryVerify(() => t.count >= 3, 30000)
        compare(t.interval, data.interval)
        compare(t.running, true)
    }
}
