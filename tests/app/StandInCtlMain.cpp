// The controller program's entry around the stand-in main window: the window is
// shown as the login restore would show it.
#include "app/ProgramEntry.h"
#include "tests/app/WindowUpReport.h"
#include "tests/support/StandInCtlWindow.h"

#include <QApplication>

namespace {

int runMainWindow() {
    vexora::test::StandInCtlWindow window;
    window.show();
    vexora::test::reportWindowUp(window);
    return QApplication::exec();
}

}  // namespace

int main(int argc, char** argv) {
    return vexora::programMain(argc, argv,
                               {VEXORA_ROLE_LITERAL, VEXORA_APPLICATION_NAME, &runMainWindow});
}
