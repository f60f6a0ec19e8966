// Sixty frames a second: an mmtimer::Timer at 16,666,667 ns beside the two QTimers a Qt program
// would pick instead, 16 ms and 17 ms (Qt::PreciseTimer, whole milliseconds only), for a
// minute. Then, for each: the ticks it gave against 60 Hz x the time elapsed, and its drift in
// ticks and in ms (how far an animation stepped once a tick would be ahead, or behind).
//
//   mmtimer-sixty-hertz [--seconds N]
#include <mmtimer/Timer.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr double kHz = 60;
constexpr std::chrono::nanoseconds kFrame{16'666'667}; // 1 s / 60, to the ns

struct Count {
    const char *name;
    std::int64_t ticks = 0;
};

void report(const Count &c, std::chrono::duration<double> elapsed)
{
    // The 60 Hz frames whose time has come; the cut falls mid-frame, so none is on the edge.
    const auto frames = static_cast<std::int64_t>(std::floor(kHz * elapsed.count()));
    const std::int64_t drift = c.ticks - frames;
    std::printf("%-28s %6lld ticks, 60 Hz x %.3f s = %lld: drift %+lld ticks (%+.1f ms)\n", c.name,
                static_cast<long long>(c.ticks), elapsed.count(), static_cast<long long>(frames),
                static_cast<long long>(drift), 1000.0 * static_cast<double>(drift) / kHz);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        "An mmtimer::Timer at 16,666,667 ns beside QTimers at 16 and 17 ms: ticks against "
        "60 Hz and the drift.");
    parser.addHelpOption();
    const QCommandLineOption secondsOption("seconds", "How long to run (default 60).", "N", "60");
    parser.addOption(secondsOption);
    parser.process(app);
    bool ok = false;
    const double seconds = parser.value(secondsOption).toDouble(&ok);
    if (!ok || !(seconds > 0) || seconds > 86400) {
        std::fprintf(stderr, "mmtimer-sixty-hertz: --seconds takes a number of seconds above 0, "
                             "a day at most\n");
        return 2;
    }

    // Counted up to half a frame past the time asked for: no tick of any of the three is due
    // within microseconds of the cut, so none is in or out by chance.
    const auto window =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)) +
        kFrame / 2;

    Count precise{"mmtimer::Timer 16.666667 ms"};
    Count sixteen{"QTimer 16 ms (PreciseTimer)"};
    Count seventeen{"QTimer 17 ms (PreciseTimer)"};

    mmtimer::Timer frame;
    frame.setInterval(kFrame);
    Clock::time_point end;
    // A call may stand for several ticks when the thread fell behind (expirations()); each is
    // counted while its due time is within the window.
    frame.callOnTimeout([&] {
        const Clock::time_point due = frame.dueTime();
        const qint64 expirations = frame.expirations();
        if (due <= end)
            precise.ticks += expirations;
        else
            precise.ticks +=
                std::max<std::int64_t>(0, expirations - (due - end + kFrame - 1ns) / kFrame);
    });

    QTimer at16, at17;
    const auto setUp = [&end](QTimer &timer, int ms, Count &count) {
        timer.setTimerType(Qt::PreciseTimer);
        timer.setInterval(ms);
        QObject::connect(&timer, &QTimer::timeout, [&count, &end] {
            if (Clock::now() <= end)
                ++count.ticks;
        });
    };
    setUp(at16, 16, sixteen);
    setUp(at17, 17, seventeen);

    const Clock::time_point start = Clock::now();
    end = start + window;
    frame.start();
    at16.start();
    at17.start();

    // Late ticks of the window get a tenth of a second to arrive, then the figures.
    mmtimer::Timer::singleShot(window + 100ms, &app, [&] {
        frame.stop();
        at16.stop();
        at17.stop();
        const auto elapsed = std::chrono::duration<double>(window);
        for (const Count *c : {&precise, &sixteen, &seventeen})
            report(*c, elapsed);
        std::fflush(stdout);
        app.quit();
    });
    return app.exec();
}
