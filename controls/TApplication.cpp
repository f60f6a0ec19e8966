/*
 * Gives the program its title, error boxes and exit status. Initialize stores the title and
 * installs the exception report; a form that cannot be made goes to Fail, whose flag Run checks
 * before showing the first form. Call Initialize before making forms, so that exceptions reported
 * during their creation reach the box.
 */
#include "controls/TApplication.h"

#include <mmtimer/Application.h>

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QMessageBox>

namespace platform {

QString ApplicationTitle(const QString &ProgramFile)
{
    QString name = QFileInfo(ProgramFile).fileName();
    const auto dot = name.indexOf(QLatin1Char('.')); // int in Qt 5, qsizetype in Qt 6
    // ".tool" is cut at 0 and gives an empty title.
    if (dot >= 0)
        name.truncate(dot);
    return name.left(1) + name.mid(1).toLower();
}

void ShowErrorBox(const QString &Caption, const QString &Text)
{
    QMessageBox box(QMessageBox::Critical, Caption, Text, QMessageBox::Ok,
                    QApplication::activeWindow());
    box.exec();
}

QString FatalErrorText(const std::exception &E, const QString &Module)
{
    const auto *known = dynamic_cast<const Exception *>(&E);
    const QString className =
        known ? QString::fromLatin1(known->ClassName()) : QStringLiteral("Exception");
    // One arg call fills all three places in a single pass, so a "%1" inside the message stays as
    // text.
    return QStringLiteral("Exception %1 in module %2.\n%3")
        .arg(className, Module, QString::fromStdString(ReportText(E.what())));
}

} // namespace platform

TApplication::~TApplication()
{
    // The windows go first: their timers stop while the report still points here.
    m_forms.clear();
    m_reporter.reset();
}

void TApplication::Initialize()
{
    m_title = platform::ApplicationTitle(QCoreApplication::applicationFilePath());
    // A second call keeps the first reporter: a replacement would be installed before the old
    // one's destructor put the earlier report back over it.
    if (!m_reporter) {
        m_reporter = std::make_unique<platform::ScopedExceptionReporter>(
            [this](const std::exception &E, QObject *) {
                platform::ShowErrorBox(m_title,
                                       QString::fromStdString(platform::ReportText(E.what())));
            });
    }
    if (QFile::exists(QStringLiteral(":/MAINICON")))
        QApplication::setWindowIcon(QIcon(QStringLiteral(":/MAINICON")));
}

void TApplication::Fail(const std::exception &E)
{
    // Set before the box opens, because the box runs a nested event loop.
    m_failed = true;
    const QString module = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    platform::ShowErrorBox(QStringLiteral("Application Error"),
                           platform::FatalErrorText(E, module));
}

int TApplication::Run()
{
    if (m_failed)
        return 1;
    if (QWidget *main = MainForm()) {
        main->show();
        return QApplication::exec();
    }
    return 0;
}
