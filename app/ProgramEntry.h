#pragma once

// The entry shared by both desktop programs. Each program is a role literal and the
// function that runs its main window; its own `main` hands both to programMain.
namespace vexora {

class QuitSignals;

struct ProgramBuild {
    int role;                     // handed to initApp: 1 controller, 0 agent
    const char* applicationName;  // "vexora-nb-ctl" or "vexora-nb-agent"
    // Constructs the main window on its own stack with no parent, makes the window's
    // first call, runs QApplication::exec() and returns its exit code. The window is
    // destroyed before it returns, while the lock is still held. A quit signal
    // (SIGTERM, SIGINT, SIGHUP) is to end the program as its own quit does.
    int (*runMainWindow)(QuitSignals& quitSignals);
};

// Chooses the run (self-test, capture test or the normal run) and returns the
// process's exit status.
int programMain(int argc, char** argv, const ProgramBuild& build);

}  // namespace vexora
