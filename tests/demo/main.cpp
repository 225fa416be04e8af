// vexora-demo-run: the run step of scripts/demo. It starts two private X
// displays with openbox and the test server, the agent program on display A
// and the controller program on display B; drives both by X input (the agent
// joins with its deployment code, the operator logs in and connects to the
// agent's id), and checks a screenshot of display B for the agent's picture.
//
//   vexora-demo-run --out DIR
//
// VEXORA_TESTSERVER, VEXORA_AGENT_PROGRAM and VEXORA_CTL_PROGRAM name the
// programs it runs. Exit status 0 when every step passed; otherwise the failed
// step is named.
#include "tests/demo/DemoRun.h"
#include "tests/support/TestEnv.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv) {
    // A private HOME and XDG folders for the run and the server; each program
    // gets folders of its own below the run's.
    vexora::test::TestEnv env;
    QCoreApplication app(argc, argv);
    QCommandLineParser p;
    const QCommandLineOption out("out", "folder for the screenshot", "dir", ".");
    p.addOption(out);
    p.process(app);
    for (const char* name : {"VEXORA_TESTSERVER", "VEXORA_AGENT_PROGRAM", "VEXORA_CTL_PROGRAM"}) {
        if (qEnvironmentVariableIsEmpty(name)) {
            std::fprintf(stderr, "demo: %s is not set\n", name);
            return 2;
        }
    }
    vexora::test::DemoRun demo(p.value(out), qEnvironmentVariable("VEXORA_AGENT_PROGRAM"),
                               qEnvironmentVariable("VEXORA_CTL_PROGRAM"));
    return demo.run();
}
