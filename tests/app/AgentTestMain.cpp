// The agent program as vexora-nb-agent builds it, plus the line that tells a
// test what the entry set up once the main window runs.
#include "agent/AgentWindow.h"
#include "app/ProgramEntry.h"
#include "app/QuitSignals.h"
#include "tests/app/WindowUpReport.h"

#include <QApplication>

namespace {

int runMainWindow(vexora::QuitSignals& quitSignals) {
    vexora::AgentWindow window;
    QObject::connect(&quitSignals, &vexora::QuitSignals::received, &window,
                     &vexora::AgentWindow::quitWithoutAsking);
    window.start();
    vexora::test::reportWindowUp(window);
    return QApplication::exec();
}

}  // namespace

int main(int argc, char** argv) {
    return vexora::programMain(argc, argv,
                               {VEXORA_ROLE_LITERAL, VEXORA_APPLICATION_NAME, &runMainWindow});
}
