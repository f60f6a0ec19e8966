import QtQuick
import QtTest
import MMTimer
import MMTimer.Testing

TestCase {
    name: "Schedule"

    MMTimer {
        id: minutes
        interval: 60 * 1000
        repeat: true
        property int count: 0
        onTriggered: count++
    }

    MMTimer {
        id: halfHour
        interval: 30 * 60 * 1000
        property int count: 0
        onTriggered: count++
    }

    function test_dayOfMinutes() {
        minutes.start()
        VirtualTime.advance(24 * 60 * 60 * 1000)
        compare(minutes.count, 24 * 60)
        minutes.stop()
    }

    function test_halfHourSingleShot() {
        halfHour.start()
        VirtualTime.advance(30 * 60 * 1000 - 1)
        compare(halfHour.count, 0)
        VirtualTime.advance(1)
        compare(halfHour.count, 1)
        verify(!halfHour.running)
    }
}
