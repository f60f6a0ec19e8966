// Helpers shared by the timer component's unit, stress and model tests: a recorder for the
// application's exception report, memory figures and the event loop run for a set time, beside
// the platform's test support and the component's probe. Internal (tests).
#pragma once

#include <mmtimer/Application.h>
#include <mmtimer/Exception.h>
#include <mmtimer/MMTimer_p.h>
#include <platform/Messaging_p.h>
#include <platform/TimerService_p.h>
#include <platform/testing/CheckingTimerService.h>
#include <platform/testing/ScriptedTimerService.h>
#include <platform/testing/Wait.h>

#include <QCoreApplication>
#include <QList>
#include <QMetaType>
#include <QString>

#include <algorithm>
#include <chrono>
#include <functional>

namespace mmtimer::testing {

// The platform's waits and checks, so both layers' tests wait alike: QVERIFY(deliverPosted()).
using platform::testing::CheckingTimerService;
using platform::testing::Clock;
using platform::testing::deliverPosted;
using platform::testing::expectServiceIdle;
using platform::testing::kWaitMs;
using platform::testing::waitFor;
using platform::testing::waitForValue;

struct ReportEntry {
    QString className;
    QString message;
    QObject *sender;
};

// Installs itself as the application's exception reporter for its lifetime.
class ReportRecorder {
public:
    ReportRecorder() = default;
    ReportRecorder(const ReportRecorder &) = delete;
    ReportRecorder &operator=(const ReportRecorder &) = delete;

    QList<ReportEntry> reports;
    int maxDepth = 0;
    // Runs while a report is open, as a message box's own event loop would.
    std::function<void()> whileOpen;

private:
    void record(const std::exception &e, QObject *sender)
    {
        const auto *ours = dynamic_cast<const platform::Exception *>(&e);
        reports.append({QString::fromLatin1(ours ? ours->ClassName() : "std::exception"),
                        QString::fromStdString(e.what()), sender});
        ++m_depth;
        maxDepth = std::max(maxDepth, m_depth);
        if (whileOpen)
            whileOpen();
        --m_depth;
    }

    int m_depth = 0;
    // Last, so it is installed once everything it records into exists, and removed first.
    platform::ScopedExceptionReporter m_scope{[this](const std::exception &e, QObject *sender) {
        record(e, sender);
    }};
};

// Resident set size of this process, in KiB.
long residentKiB();
// Heap bytes in use by the program (the sanitizer allocator's count in sanitizer builds, whose
// resident size includes memory quarantined or kept on purpose).
long heapInUseKiB();
// Which build this is: "", "address" or "thread".
const char *sanitizer();

// Runs the calling thread's event loop for the given time.
void spin(std::chrono::milliseconds duration);

// Fires an event n times from a thread of its own, as the service would.
void fireFromThread(platform::testing::ScriptedTimerService &service, platform::UINT id,
                    int n = 1);

// The writers that stop or restart a running timer, as test rows name them.
enum class StopWriter { Disable, ZeroInterval, Restart };
// Restart moves to the next longer period, so the event is really made anew.
void stopBy(TMMTimer &timer, StopWriter writer);

} // namespace mmtimer::testing

Q_DECLARE_METATYPE(mmtimer::testing::StopWriter) // a column type (Qt 5 asks for it)
