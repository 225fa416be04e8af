// vexora-demo-run: the run step of scripts/demo. It starts two private X
// displays with openbox, the test server and two session peers (agent on
// display A, controller on display B), has the controller call the agent with
// a grant, and checks a screenshot of display B for the agent's picture.
//
//   vexora-demo-run --out DIR
//
// VEXORA_TESTSERVER and VEXORA_SESSION_PEER name the two programs it runs.
// Exit status 0 when every step passed; otherwise the failed step is named.
#include "tests/demo/DemoRun.h"
#include "tests/support/TestEnv.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv) {
    // A private HOME and XDG folders, which the peers and the server inherit.
    vexora::test::TestEnv env;
    QCoreApplication app(argc, argv);
    QCommandLineParser p;
    const QCommandLineOption out("out", "folder for the screenshot", "dir", ".");
    p.addOption(out);
    p.process(app);
    for (const char* name : {"VEXORA_TESTSERVER", "VEXORA_SESSION_PEER"}) {
        if (qEnvironmentVariableIsEmpty(name)) {
            std::fprintf(stderr, "demo: %s is not set\n", name);
            return 2;
        }
    }
    vexora::test::DemoRun demo(p.value(out));
    return demo.run();
}
