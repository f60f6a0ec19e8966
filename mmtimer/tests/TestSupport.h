// Helpers shared by the timer component's tests: a probe into the component, message delivery
// and a recorder for the application's exception report. Internal (tests).
#pragma once

#include <mmtimer/MMTimer.h>
#include <platform/Application.h>
#include <platform/Exception.h>
#include <platform/Messaging.h>
#include <platform/testing/ScriptedTimerService.h>
#include <platform/testing/Wait.h>

#include <QCoreApplication>
#include <QList>
#include <QString>

#include <functional>

struct TMMTimerProbe {
    static Cardinal timerId(const TMMTimer &t) { return t.FTimerID; }
    static platform::HWND window(const TMMTimer &t) { return t.FWindowHandle; }
    static bool pending(const TMMTimer &t) { return t.m_ticks->pending.load(); }
    static int unhandledTicks(const TMMTimer &t) { return static_cast<int>(t.m_ticks->ticks.load()); }
};

// The platform's waits, so both layers' tests wait alike: QVERIFY(deliverPosted()).
using platform::testing::deliverPosted;
using platform::testing::kWaitMs;
using platform::testing::waitFor;

struct ReportEntry {
    QString className;
    QString message;
    QObject *sender;
};

// Installs itself as the application's exception reporter for its lifetime.
class ReportRecorder {
public:
    ReportRecorder()
        : m_previous(platform::SetExceptionReporter(
              [this](const std::exception &e, QObject *sender) { record(e, sender); }))
    {
    }
    ~ReportRecorder() { platform::SetExceptionReporter(m_previous); }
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

    platform::ExceptionReporter m_previous;
    int m_depth = 0;
};
