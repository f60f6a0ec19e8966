// mmtimer-bench: how close to the clock periodic ticks arrive, TMMTimer against its peers.
#include "Benchmark.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    // The window method needs widgets but no screen.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    return bench::runBenchmark(app.arguments());
}
