// The agent program: the shared entry around the agent's main window.
#include "agent/AgentWindow.h"
#include "app/ProgramEntry.h"
#include "app/QuitSignals.h"

#include <QApplication>

namespace {

int runMainWindow(vexora::QuitSignals& quitSignals) {
    vexora::AgentWindow window;
    QObject::connect(&quitSignals, &vexora::QuitSignals::received, &window,
                     &vexora::AgentWindow::quitWithoutAsking);
    window.start();
    return QApplication::exec();
}

}  // namespace

int main(int argc, char** argv) {
    return vexora::programMain(argc, argv,
                               {VEXORA_ROLE_LITERAL, VEXORA_APPLICATION_NAME, &runMainWindow});
}
