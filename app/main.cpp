// mmtimer-demo: the timer test window.
#include "Unit1.h"

#include <controls/TApplication.h>

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    // If building the window raises, CreateForm reports it, Form1 stays null and Run returns 1.
    TApplication Application;
    Application.Initialize();
    Application.CreateForm(Form1);
    return Application.Run();
}
