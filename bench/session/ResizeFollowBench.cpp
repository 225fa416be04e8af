// How fast the operator's picture follows the agent's screen: the shipped
// programs in the demo's set-up (two private desktops, the test server), the
// agent's X screen switched to another mode and given new content, screenshots
// of the controller's display until its session window shows that content with
// the shape of the new size. Against the agent's capture interval in the same
// run; beside it, new content without a resize.
//
// A sample counts to the end of the screenshot that shows the change, so it
// includes up to one screenshot (xwd and the check, some hundred ms).
#include "bench/support/BenchSetUp.h"
#include "bench/support/BenchTable.h"
#include "tests/app/PictureFollow.h"
#include "tests/demo/DemoPattern.h"
#include "tests/demo/DemoRun.h"
#include "tests/media/capture/X11TestClient.h"
#include "tests/support/TestEnv.h"

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <cstdio>
#include <memory>
#include <vector>

using namespace vexora;
using namespace vexora::test;

namespace {

constexpr int kRuns = 5;
constexpr int kLimitMs = 20000;
// The host pipeline's interval before the adaptation first changes it.
constexpr double kStartIntervalMs = 33;

// The agent's capture interval now: its last adaptation line gives its frame
// rate ("@ 30fps"), else the starting interval holds.
double captureIntervalMs(const QString& agentLog) {
    QFile f(agentLog);
    if (!f.open(QIODevice::ReadOnly))
        return kStartIntervalMs;
    static const QRegularExpression rate(QStringLiteral("@ (\\d+)fps"));
    double ms = kStartIntervalMs;
    QRegularExpressionMatchIterator it = rate.globalMatch(QString::fromUtf8(f.readAll()));
    while (it.hasNext()) {
        const int fps = it.next().captured(1).toInt();
        if (fps > 0)
            ms = 1000.0 / fps;
    }
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    TestEnv env;
    bench::useBuiltPrograms(VEXORA_TESTSERVER_PATH);
    QCoreApplication app(argc, argv);
    QTemporaryDir scratch;
    auto demo = std::make_unique<DemoRun>(scratch.path(), QStringLiteral(VEXORA_AGENT_PATH),
                                          QStringLiteral(VEXORA_CTL_PATH));
    const char* resized = "picture follows a resized screen";
    const char* repainted = "picture follows new content, same size";
    if (!demo->setUp()) {
        bench::printNotRun(resized, qPrintable(demo->error()));
        return 1;
    }
    auto agentX = std::make_unique<X11TestClient>();
    if (!agentX->open(demo->agentScreen().display())) {
        bench::printNotRun(resized, "no X connection to the agent's screen");
        return 1;
    }
    PictureFollow follow(*demo, *agentX, scratch.path());
    const QSize start = DemoPattern::size();
    const QColor colours[][2] = {{QColor(0x20, 0xc0, 0x40), QColor(0xc0, 0x20, 0xa0)},
                                 {QColor(0xf0, 0xe0, 0x20), QColor(0x20, 0x30, 0x90)}};
    std::vector<double> resizes;
    std::vector<double> repaints;
    std::vector<double> intervals;
    int step = 0;
    auto sample = [&](const QSize& size) {
        const ScreenBoard board{size, colours[step % 2][0], colours[step % 2][1]};
        ++step;
        const PictureFollow::Shown shown = follow.follow(board, kLimitMs);
        if (shown.ms < 0)
            std::fprintf(stderr, "%dx%d: %s\n", size.width(), size.height(), qPrintable(shown.why));
        return double(shown.ms);
    };
    for (int i = 0; i < kRuns; ++i) {
        resizes.push_back(sample(QSize(801, 601)));
        resizes.push_back(sample(start));
        repaints.push_back(sample(start));
        intervals.push_back(captureIntervalMs(demo->agentLogPath()));
    }
    bench::printMedianRow(resized, resizes, "ms", "agent capture interval", intervals);
    bench::printMedianRow(repainted, repaints, "ms", "agent capture interval", intervals);
    agentX.reset();
    demo.reset();
    return 0;
}
