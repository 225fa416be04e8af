// The controller program: the shared entry with role 1 around the operator's main window.
#include "app/ProgramEntry.h"
#include "app/QuitSignals.h"
#include "controller/CtlWindow.h"

#include <QApplication>

namespace {

int runMainWindow(vexora::QuitSignals& quitSignals) {
    vexora::CtlWindow window;  // no parent
    QObject::connect(&quitSignals, &vexora::QuitSignals::received, &window,
                     &vexora::CtlWindow::quitWithoutAsking);
    window.restoreLogin();     // also shows the window
    return QApplication::exec();
}

}  // namespace

int main(int argc, char** argv) {
    return vexora::programMain(argc, argv,
                               {VEXORA_ROLE_LITERAL, VEXORA_APPLICATION_NAME, &runMainWindow});
}
