// The host's once-a-second statistics tick with four controllers: a session
// window in the host role on a private X desktop, capturing and encoding, its
// signalling client online at the test server, a fresh relay round trip before
// every tick so that the whole adaptation runs (with its "lat_ping" send).
// Against the tick's period (1000 ms), beside one "signal" send measured in the
// same run.
#include "bench/support/BenchSetUp.h"
#include "bench/support/BenchTable.h"
#include "core/Signaling.h"
#include "core/SteadyClock.h"
#include "session/RemoteSessionWindow.h"
#include "session/host/HostPipeline.h"
#include "tests/session/fixtures/SignalPeer.h"
#include "tests/support/DesktopFixture.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestServerFixture.h"

#include <QApplication>
#include <QJsonObject>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <vector>

using namespace vexora;
using namespace vexora::test;

namespace {

constexpr int kRuns = 300;
constexpr double kPeriodUs = 1000000.0;

QTimer* statsTimer(RemoteSessionWindow& w) {
    for (QTimer* t : w.findChildren<QTimer*>()) {
        if (t->interval() == 1000 && t->isActive())
            return t;
    }
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    TestEnv env;
    bench::useBuiltPrograms(VEXORA_TESTSERVER_PATH);
    DesktopFixture desktop;
    if (!bench::startDesktop(desktop))
        return 1;
    QApplication app(argc, argv);
    TestServerFixture server;
    if (!server.start()) {
        std::fprintf(stderr, "test server: %s\n", qPrintable(server.error()));
        return 1;
    }
    server.trustCa();
    std::vector<std::unique_ptr<SignalPeer>> peers;
    for (const char* id : {"D00000001", "C00000001", "C00000002", "C00000003", "C00000004"}) {
        peers.push_back(std::make_unique<SignalPeer>(QString::fromLatin1(id)));
        if (!peers.back()->connectTo(server)) {
            std::fprintf(stderr, "stats tick bench: %s did not come online\n", id);
            return 1;
        }
    }
    Signaling& sig = peers[0]->signaling();
    auto window = std::make_unique<RemoteSessionWindow>(&sig, QStringLiteral("1700000000001"),
                                                        peers[1]->id());
    window->setRole(WindowRole::Host);
    for (int i = 2; i < 5; ++i)
        window->addController(peers[size_t(i)]->id(), QStringLiteral("17000000000%1").arg(i),
                              false);
    window->startControlled();
    // The capture starts on its own thread; the pipeline follows.
    (void)QTest::qWaitFor([&] { return !window->starting(); }, 30000);
    QTimer* timer = statsTimer(*window);
    if (!window->hostPipeline() || !timer ||
        !QTest::qWaitFor([&] { return window->hostPipeline()->encodedFrames.load() > 0; }, 30000)) {
        std::fprintf(stderr, "stats tick bench: the host did not start\n");
        return 1;
    }
    // Only the bench's calls tick from here on.
    timer->stop();
    auto pong = [&] {
        window->onLatPong(QJsonObject{{QStringLiteral("t"), qint64(steadyMs() - 20)}});
    };
    // The start-up re-broadcasts run out first, as in a session.
    for (int i = 0; i < 10; ++i) {
        pong();
        QMetaObject::invokeMethod(timer, "timeout", Qt::DirectConnection);
        QTest::qWait(10);
    }
    std::vector<double> tick;
    std::vector<double> send;
    for (int i = 0; i < kRuns; ++i) {
        pong();
        tick.push_back(bench::medianMicros(
            1, [&] { QMetaObject::invokeMethod(timer, "timeout", Qt::DirectConnection); }));
        const QJsonObject signal{
            {QStringLiteral("to"), peers[1]->id()},
            {QStringLiteral("call_id"), QStringLiteral("1700000000001")},
            {QStringLiteral("kind"), QStringLiteral("lat_ping")},
            {QStringLiteral("payload"), QJsonObject{{QStringLiteral("t"), qint64(steadyMs())}}}};
        send.push_back(bench::medianMicros(1, [&] { sig.send(QStringLiteral("signal"), signal); }));
        QTest::qWait(5);  // the socket writes what was sent
    }
    std::sort(tick.begin(), tick.end());
    std::sort(send.begin(), send.end());
    const double tickUs = tick[tick.size() / 2];
    const double sendUs = send[send.size() / 2];
    bench::printRow("host onStatsTick, 4 controllers", tickUs, "us", "1000 ms tick period",
                    kPeriodUs);
    bench::printRow("one \"signal\" send (same run)", sendUs, "us", "1000 ms tick period",
                    kPeriodUs);
    bench::printRow("host onStatsTick, 4 controllers", tickUs, "us", "one \"signal\" send", sendUs);
    // The table's two decimals cannot show a ratio this small.
    std::printf("onStatsTick / period = %.6fx, signal send / period = %.6fx\n", tickUs / kPeriodUs,
                sendUs / kPeriodUs);
    window.reset();
    peers.clear();
    return 0;
}
