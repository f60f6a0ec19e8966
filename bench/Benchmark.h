// mmtimer-bench: runs the timing methods interleaved and reports their figures. Internal.
#pragma once

#include <QStringList>

namespace bench {

// Parses the command line, runs, prints the table and the RESULT lines, and writes the CSV and
// the chart only where asked. GUI thread of a QApplication. Returns the process exit code.
int runBenchmark(const QStringList &arguments);

} // namespace bench
