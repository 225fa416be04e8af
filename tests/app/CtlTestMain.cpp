// The controller program as vexora-nb-ctl builds it, plus the line that tells a
// test what the entry set up once the main window runs.
#include "app/ProgramEntry.h"
#include "app/QuitSignals.h"
#include "controller/CtlWindow.h"
#include "tests/app/WindowUpReport.h"

#include <QApplication>

namespace {

int runMainWindow(vexora::QuitSignals& quitSignals) {
    vexora::CtlWindow window;
    QObject::connect(&quitSignals, &vexora::QuitSignals::received, &window,
                     &vexora::CtlWindow::quitWithoutAsking);
    window.restoreLogin();  // also shows the window
    vexora::test::reportWindowUp(window);
    return QApplication::exec();
}

}  // namespace

int main(int argc, char** argv) {
    return vexora::programMain(argc, argv,
                               {VEXORA_ROLE_LITERAL, VEXORA_APPLICATION_NAME, &runMainWindow});
}
