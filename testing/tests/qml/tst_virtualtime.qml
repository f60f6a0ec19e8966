import QtQuick
import QtTest
import MMTimer
import MMTimer.Testing

// MMTimer on virtual time: a day of a repeating timer and a half-hour single shot in a moment
// of real time, and a sleep of the machine on either clock.
TestCase {
    name: "VirtualTime"

    Component {
        id: timerComponent
        MMTimer {
            property var fired: []     // VirtualTime.elapsed at each trigger
            property var merged: []    // expirations of each trigger
            property var resumedAfter: [] // afterResume of each trigger
            property var sleeps: []
            onTriggered: {
                fired.push(VirtualTime.elapsed)
                merged.push(expirations)
                resumedAfter.push(afterResume)
            }
            onResumed: slept => sleeps.push(slept)
        }
    }

    function init() {
        failOnWarning(/.?/)
        compare(VirtualTime.activeTimers(), 0, "no timer left by an earlier test")
    }

    function test_dayOfTicks() {
        const minute = 60 * 1000
        const timer = createTemporaryObject(timerComponent, this,
                                            {interval: minute, repeat: true, running: true})
        const from = VirtualTime.elapsed
        VirtualTime.advance(24 * 60 * minute)
        compare(timer.fired.length, 24 * 60)
        for (let k = 0; k < timer.fired.length; ++k) {
            if (timer.fired[k] !== from + (k + 1) * minute)
                fail("trigger " + k + " at " + (timer.fired[k] - from) + " ms")
        }
        verify(timer.merged.every(n => n === 1))
        verify(timer.running)
    }

    function test_halfHourSingleShot() {
        const halfHour = 30 * 60 * 1000
        const timer = createTemporaryObject(timerComponent, this,
                                            {interval: halfHour, running: true})
        const from = VirtualTime.elapsed
        VirtualTime.advance(halfHour - 1)
        compare(timer.fired.length, 0)
        verify(timer.running)
        VirtualTime.advance(1)
        compare(timer.fired, [from + halfHour])
        verify(!timer.running)
        VirtualTime.advance(24 * 2 * halfHour)
        compare(timer.fired.length, 1)
    }

    function test_advanceToNext() {
        const timer = createTemporaryObject(timerComponent, this,
                                            {interval: 90 * 60 * 1000, repeat: true, running: true})
        const from = VirtualTime.elapsed
        verify(VirtualTime.advanceToNext())
        compare(VirtualTime.elapsed - from, 90 * 60 * 1000)
        compare(timer.fired.length, 1)
        timer.running = false
        verify(!VirtualTime.advanceToNext())
    }

    // A busy spell of the thread: the ticks due meanwhile come as one trigger that counts them.
    function test_busy() {
        const timer = createTemporaryObject(timerComponent, this,
                                            {interval: 100, repeat: true, running: true})
        const from = VirtualTime.elapsed
        VirtualTime.busy(450)
        compare(timer.fired.length, 0, "nothing is delivered while the thread is busy")
        compare(VirtualTime.elapsed - from, 450)
        VirtualTime.advance(50)
        compare(timer.fired.map(ms => ms - from), [450, 500])
        compare(timer.merged, [4, 1])
    }

    function test_busySingleShot_data() {
        return [{tag: "Merge", policy: MMTimer.Merge, fired: 1},
                {tag: "Burst", policy: MMTimer.Burst, fired: 1},
                {tag: "Slip", policy: MMTimer.Slip, fired: 1},
                {tag: "DropLate", policy: MMTimer.DropLate, fired: 0}]
    }

    // A single shot (repeat: false) whose thread is busy past four more intervals: one trigger
    // for its own tick, or, dropped as late, one tick missed; then it is not running.
    function test_busySingleShot(data) {
        const timer = createTemporaryObject(timerComponent, this,
                                            {interval: 100, missedTickPolicy: data.policy,
                                             dropTolerance: 50, running: true})
        let missed = []
        let indexes = []
        timer.ticksMissed.connect(count => missed.push(count))
        timer.triggered.connect(() => indexes.push(timer.tickIndex))
        const from = VirtualTime.elapsed
        VirtualTime.busy(450)
        VirtualTime.advance(1000)
        compare(timer.fired.length, data.fired)
        if (data.fired) {
            compare(timer.merged, [1])
            compare(indexes, [0])
            compare(missed, [])
        } else {
            compare(missed, [1])
        }
        verify(!timer.running)
        compare(VirtualTime.activeTimers(), 0)
    }

    function test_sleep_data() {
        return [{tag: "steady", clock: MMTimer.SteadyClock, owed: 0},
                {tag: "boot time", clock: MMTimer.BootTimeClock, owed: 1}]
    }

    // 30 min into a 1 h schedule the machine sleeps 2 h: a steady timer pauses, a boot-time one
    // gets one trigger for the ticks of the sleep, marked as the resume's.
    function test_sleep(data) {
        const hour = 60 * 60 * 1000
        const timer = createTemporaryObject(timerComponent, this,
                                            {interval: hour, repeat: true, clock: data.clock,
                                             running: true})
        VirtualTime.advance(hour / 2)
        VirtualTime.sleep(2 * hour)
        compare(timer.sleeps, [2 * hour])
        compare(timer.fired.length, data.owed)
        if (data.owed)
            compare(timer.resumedAfter, [true])
        VirtualTime.advance(hour / 2)
        compare(timer.fired.length, data.owed + 1)
        compare(timer.resumedAfter[timer.resumedAfter.length - 1], false)
    }
}
