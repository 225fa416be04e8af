// "fs_list" of a folder of 10,000 files through the test server on loopback,
// from the browser's request until its rows are shown, against what it cannot
// avoid, measured in the same run: the bare QDir listing of the folder plus one
// signalling echo (a small request, an answer as large as the listing's).
#include "agent/AgentWindow.h"
#include "bench/support/BenchSetUp.h"
#include "bench/support/BenchTable.h"
#include "core/LogMask.h"
#include "core/Signaling.h"
#include "session/SessionHub.h"
#include "session/files/FileBrowserDialog.h"
#include "session/files/RemoteFileSystem.h"
#include "tests/session/fixtures/ProgramWindows.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestServerFixture.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include <cstdio>
#include <memory>

using namespace vexora;
using vexora::test::TestServerFixture;

namespace {

// The folder holds this many one-byte files, and every listing check below compares a row or entry
// count against it.
constexpr int kEntries = 10000;
// Each timing is the median of this many runs, taken by bench::medianMicros.
constexpr int kRuns = 7;
// This is the bound on every qWaitFor. A wait that runs out makes setup fail, or clears ok inside
// a timed run.
constexpr int kWaitMs = 60000;

// Returns the client only once it reports itself connected and the server also lists a websocket
// client under that id. Otherwise it returns nullptr, so callers must check.
std::unique_ptr<Signaling> online(TestServerFixture& server, const QString& id) {
    auto s = std::make_unique<Signaling>();
    s->connectTo(server.signalUrl(), id, QStringLiteral("token"));
    if (!QTest::qWaitFor([&] { return s->isConnected() && !server.wsClient(id).isEmpty(); },
                         kWaitMs))
        return nullptr;
    return s;
}

// Returns false so that run() can end any step with `return fail(...)`.
bool fail(const char* what) {
    std::fprintf(stderr, "bench_filelisting: %s\n", what);
    return false;
}

bool run() {
    TestServerFixture server;
    if (!server.start())
        return fail("test server");
    server.trustCa({{QStringLiteral("api"), server.apiUrl()}});
    QTemporaryDir dir;
    // Names are zero-padded to five digits, so i = 42 gives entry-00042.dat, and name order
    // matches creation order.
    for (int i = 0; i < kEntries; ++i) {
        QFile f(dir.filePath(QStringLiteral("entry-%1.dat").arg(i, 5, 10, QLatin1Char('0'))));
        if (!f.open(QIODevice::WriteOnly))
            return fail("folder");
        f.write("x");
    }
    const QString agentId = QStringLiteral("B0BENCH01");
    if (!test::ProgramWindows::seedDevice(server, agentId))
        return fail("device");
    // The agent is enrolled with password "pw", the same password the call below sends.
    test::ProgramWindows::enrol(agentId, server.signalUrl(), QStringLiteral("pw"), true);
    test::ProgramWindow<AgentWindow> agent(new AgentWindow);
    agent->start();
    std::unique_ptr<Signaling> ctl = online(server, QStringLiteral("A0BENCH01"));
    if (!ctl || !QTest::qWaitFor([&] { return agent->signaling->isConnected(); }, kWaitMs))
        return fail("signalling");
    // The call counts as accepted once any call_response arrives. Its contents are not inspected.
    int answers = 0;
    QJsonObject lastListing;
    QObject::connect(ctl.get(), &Signaling::messageReceived, [&](const QString& type) {
        if (type == QLatin1String("call_response"))
            ++answers;
    });
    // This call_id must be the one handed to the FileBrowserDialog below.
    ctl->send(
        QStringLiteral("call"),
        {{"to", "B0BENCH01"}, {"mode", "file"}, {"password", "pw"}, {"call_id", "1700000000001"}});
    if (!QTest::qWaitFor([&] { return answers > 0; }, kWaitMs))
        return fail("call");

    // The browser is built only after the call is answered. The wait for the first listing below
    // relies on it asking for a listing by itself.
    FileBrowserDialog browser(0, ctl.get(), QStringLiteral("B0BENCH01"),
                              QStringLiteral("1700000000001"));
    // Counts fs_list_resp answers. Every wait below compares the count against its value taken
    // before the request.
    int listings = 0;
    // Connected after the browser's own slot: when it runs, the rows are there.
    QObject::connect(ctl.get(), &Signaling::messageReceived,
                     [&](const QString& type, const QJsonObject& payload) {
                         if (type != QLatin1String("fs_list_resp"))
                             return;
                         ++listings;
                         lastListing = payload;
                     });
    // The first answer is for the browser's starting path. Only the second one, after the path is
    // typed, lists the bench folder.
    if (!QTest::qWaitFor([&] { return listings > 0; }, kWaitMs))
        return fail("first listing");
    browser.remotePathEdit()->setText(dir.path());
    // Invoking the signal acts like pressing Enter in the path field, which makes the browser
    // request the typed path.
    QMetaObject::invokeMethod(browser.remotePathEdit(), "returnPressed");
    // The row count confirms the tree shows all kEntries files before any timing starts.
    if (!QTest::qWaitFor([&] { return listings > 1; }, kWaitMs) ||
        browser.remoteTree()->topLevelItemCount() != kEntries)
        return fail("listing of the folder");

    // Failures accumulate here instead of stopping medianMicros. One bad run makes run() fail once
    // the echo has also been timed.
    bool ok = true;
    const double listed = bench::medianMicros(kRuns, [&] {
        // The count is taken before the refresh, so an answer that arrived earlier cannot end this
        // run's wait.
        const int n = listings;
        browser.onRefreshRemote();
        ok &= QTest::qWaitFor([&] { return listings > n; }, kWaitMs) &&
              browser.remoteTree()->topLevelItemCount() == kEntries;
    });
    const double qdir = bench::medianMicros(kRuns, [&] {
        // Hidden and system entries are included, and . and .. are left out. The folder holds only
        // the kEntries files, so the size must equal kEntries.
        const QFileInfoList items = QDir(dir.path())
                                        .entryInfoList(QDir::AllEntries | QDir::Hidden |
                                                           QDir::System | QDir::NoDotAndDotDot,
                                                       QDir::Name | QDir::DirsFirst);
        ok &= items.size() == kEntries;
    });
    // The echo: the same server, an answer of the listing's size.
    const QByteArray big = QJsonDocument(lastListing).toJson(QJsonDocument::Compact);
    // Two fresh peers are used, so the echo crosses the same server without involving the agent or
    // the browser.
    std::unique_ptr<Signaling> a = online(server, QStringLiteral("A0BENCH02"));
    std::unique_ptr<Signaling> b = online(server, QStringLiteral("B0BENCH02"));
    if (!a || !b)
        return fail("echo peers");
    // The filler has as many characters as the compact listing answer, so each pong carries about
    // the listing's size plus its envelope.
    const QString filler(big.size(), QLatin1Char('e'));
    QObject::connect(b.get(), &Signaling::messageReceived, [&](const QString& type) {
        if (type == QLatin1String("bench_ping"))
            b->send(QStringLiteral("bench_pong"), {{"to", "A0BENCH02"}, {"text", filler}});
    });
    int pongs = 0;
    // A bool adds 1, so only bench_pong messages are counted.
    QObject::connect(a.get(), &Signaling::messageReceived,
                     [&](const QString& type) { pongs += type == QLatin1String("bench_pong"); });
    const double echo = bench::medianMicros(kRuns, [&] {
        const int n = pongs;
        // The ping carries only the folder path, making it the small request the comparison needs.
        a->send(QStringLiteral("bench_ping"), {{"to", "B0BENCH02"}, {"path", dir.path()}});
        ok &= QTest::qWaitFor([&] { return pongs > n; }, kWaitMs);
    });
    if (!ok)
        return fail("a run did not finish");
    // Where the time goes: the agent's listing, and the rows of one answer.
    const double listOnly = bench::medianMicros(
        kRuns, [&] { ok &= RemoteFileSystem::list(dir.path()).size() == kEntries; });
    // The stored answer is fed straight into the browser's handler, which times row building
    // without any network.
    const double rowsOnly = bench::medianMicros(
        kRuns, [&] { browser.onSignalingMessage(QStringLiteral("fs_list_resp"), lastListing); });
    const double logOnly =
        bench::medianMicros(kRuns, [&] { ok &= !maskedLogText(lastListing).isEmpty(); });
    const double serialOnly = bench::medianMicros(
        kRuns, [&] { ok &= !QJsonDocument(lastListing).toJson(QJsonDocument::Compact).isEmpty(); });
    // The bytes are built once outside the timed loop, so parseOnly measures fromJson alone.
    const QByteArray raw = QJsonDocument(lastListing).toJson(QJsonDocument::Compact);
    const double parseOnly =
        bench::medianMicros(kRuns, [&] { ok &= !QJsonDocument::fromJson(raw).isEmpty(); });
    std::fprintf(stderr,
                 "bench_filelisting: agent listing %.3f ms, rows of one answer %.3f ms, log %.3f "
                 "serial %.3f parse %.3f\n",
                 listOnly / 1000.0, rowsOnly / 1000.0, logOnly / 1000.0, serialOnly / 1000.0,
                 parseOnly / 1000.0);
    // The reference value is the sum of two medians. For example, a QDir time of 4,000 µs plus an
    // echo of 6,000 µs prints as 10.000 ms.
    bench::printRow("fs_list 10000 entries, request to rows", listed / 1000.0, "ms",
                    "QDir listing + signalling echo", (qdir + echo) / 1000.0);
    std::fprintf(stderr, "bench_filelisting: QDir %.3f ms, echo of %lld bytes %.3f ms\n",
                 qdir / 1000.0, static_cast<long long>(big.size()), echo / 1000.0);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    test::TestEnv env;
    // The offscreen platform is chosen unless one is already set. It must be set before
    // QApplication is constructed, because the platform is picked then.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    bench::useBuiltPrograms(VEXORA_TESTSERVER_PATH);
    QApplication app(argc, argv);
    // The exit code is 0 only when every step of run() succeeded.
    return run() ? 0 : 1;
}
