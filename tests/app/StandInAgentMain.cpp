// The agent program's entry around the stand-in main window: the window is shown
// in place of the agent window's start.
#include "app/ProgramEntry.h"
#include "tests/app/WindowUpReport.h"
#include "tests/support/StandInAgentWindow.h"

#include <QApplication>

namespace {

int runMainWindow() {
    vexora::test::StandInAgentWindow window;
    window.show();
    vexora::test::reportWindowUp(window);
    return QApplication::exec();
}

}  // namespace

int main(int argc, char** argv) {
    return vexora::programMain(argc, argv,
                               {VEXORA_ROLE_LITERAL, VEXORA_APPLICATION_NAME, &runMainWindow});
}
