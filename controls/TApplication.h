// TApplication: the program's application object: title, error boxes, icon, main window and
// message loop. Controls layer (not installed).
#pragma once

#include <mmtimer/Application.h>
#include <mmtimer/Exception.h>

#include <QString>
#include <QWidget>

#include <exception>
#include <memory>
#include <vector>

namespace platform {

// The application title for a program file: its name without the folder and without
// everything from its first full stop on, in lower case after its first character.
// "/opt/bin/MMTimer-Demo.exe" gives "Mmtimer-demo".
QString ApplicationTitle(const QString &ProgramFile);

// Shows a modal message box with the critical icon and an OK button, and returns when it is
// closed. Runs a nested event loop. GUI thread only.
void ShowErrorBox(const QString &Caption, const QString &Text);

// The text of the box for an exception that ended the program's start: the exception's class,
// the module, then the message.
QString FatalErrorText(const std::exception &E, const QString &Module);

} // namespace platform

// One per program, made after the QApplication and destroyed before it; GUI thread only.
// Initialize reports every exception that reaches the application's exception report in an
// error box captioned with Title(), and sets the icon MAINICON, when the program carries one,
// as the application's icon, which every window without its own shows. The forms made by
// CreateForm are owned here and destroyed with the application object, which then puts the
// previous exception report back.
class TApplication {
public:
    TApplication() = default;
    ~TApplication();
    TApplication(const TApplication &) = delete;
    TApplication &operator=(const TApplication &) = delete;

    void Initialize();
    QString Title() const { return m_title; }

    // Makes a window of class T into Reference; the first one made is the main window. When
    // the constructor raises, Reference stays null, an error box captioned "Application Error"
    // names the exception, and the program is to end: Run then returns 1 at once.
    template <class T> void CreateForm(T *&Reference)
    {
        Reference = nullptr;
        try {
            auto form = std::make_unique<T>(nullptr);
            Reference = form.get();
            m_forms.push_back(std::move(form));
        } catch (const std::exception &e) {
            Fail(e);
        } catch (...) {
            Fail(platform::Exception("Unknown exception"));
        }
    }

    // Shows the main window and runs the message loop until it closes; returns the exit
    // status. Returns 1 at once after a failed CreateForm.
    int Run();
    QWidget *MainForm() const { return m_forms.empty() ? nullptr : m_forms.front().get(); }

private:
    void Fail(const std::exception &E);

    QString m_title;
    std::vector<std::unique_ptr<QWidget>> m_forms;
    bool m_failed = false;
    // Made by Initialize. On the heap rather than in a std::optional: GCC 14 cannot follow the
    // optional's engaged flag through the inlined destructor and warns of an uninitialised read.
    std::unique_ptr<platform::ScopedExceptionReporter> m_reporter;
};
