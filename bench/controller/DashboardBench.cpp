// The device dashboard's refresh with 10,000 devices in 100 cafés on a private
// X desktop: the first fill (every card created), a refresh that reuses every
// card, and the relayout after a resize, each beside QJsonDocument::fromJson of
// the same reply bytes measured in the same run.
#include "bench/support/BenchTable.h"
#include "controller/DeviceDashboard.h"
#include "tests/support/DesktopFixture.h"
#include "tests/support/TestEnv.h"

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScrollArea>
#include <QVBoxLayout>

#include <QTest>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

using namespace vexora;
using namespace vexora::test;

namespace {

constexpr int kCafes = 100;
constexpr int kPerCafe = 100;

// A reply as the server sends it: every third device online with a fresh summary.
QByteArray replyBytes() {
    QJsonArray cafes;
    for (int c = 0; c < kCafes; ++c) {
        QJsonArray devices;
        for (int d = 0; d < kPerCafe; ++d) {
            const bool online = d % 3 == 0;
            devices.append(QJsonObject{{"id", c * kPerCafe + d + 1},
                                       {"device_id", QString::number(100000000 + c * kPerCafe + d)},
                                       {"name", QStringLiteral("机器 %1-%2").arg(c).arg(d)},
                                       {"category", d % 10 == 0 ? "server" : "cashier"},
                                       {"os", "Kylin Linux V10"},
                                       {"version", "1.5.15"},
                                       {"online", online},
                                       {"maintenance", QJsonObject{{"stale", false},
                                                                   {"health", "healthy"},
                                                                   {"security", "warning"},
                                                                   {"load", "healthy"},
                                                                   {"cpu_percent", d % 101},
                                                                   {"memory_percent", 50.5}}}});
        }
        cafes.append(QJsonObject{{"id", c + 1},
                                 {"name", QStringLiteral("网吧 %1").arg(c + 1)},
                                 {"perm_remote", true},
                                 {"devices", devices}});
    }
    return QJsonDocument(cafes).toJson(QJsonDocument::Compact);
}

// Median of `runs` timings of `measured`, each after an untimed `prepare`.
double medianOf(int runs, const std::function<void()>& prepare,
                const std::function<void()>& measured) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        prepare();
        const auto a = std::chrono::steady_clock::now();
        measured();
        const auto b = std::chrono::steady_clock::now();
        t.push_back(std::chrono::duration<double, std::micro>(b - a).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    TestEnv env;
    DesktopFixture desktop;
    if (!desktop.start()) {
        std::fprintf(stderr, "desktop: %s\n", qPrintable(desktop.error()));
        return 1;
    }
    QApplication app(argc, argv);
    const QByteArray bytes = replyBytes();
    const QJsonArray reply = QJsonDocument::fromJson(bytes).array();
    const double parseUs =
        bench::medianMicros(9, [&] { (void)QJsonDocument::fromJson(bytes).array(); });

    // The dashboard as the main window holds it: a child of a shown page, so a
    // resize reaches the grid at once.
    QWidget page;
    auto* col = new QVBoxLayout(&page);
    page.resize(1200, 900);
    page.show();
    if (!QTest::qWaitForWindowExposed(&page)) {
        std::fprintf(stderr, "the page was not shown\n");
        return 1;
    }
    std::unique_ptr<DeviceDashboard> dash;
    const double fillUs = medianOf(
        3,
        [&] {
            dash.reset();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            dash = std::make_unique<DeviceDashboard>(&page);
            col->addWidget(dash.get());
            dash->show();
            QCoreApplication::processEvents();
        },
        [&] { dash->setCafes(reply); });
    const double refreshUs = medianOf(
        9, [] { QCoreApplication::processEvents(); }, [&] { dash->setCafes(reply); });
    QWidget* viewport = dash->findChild<QScrollArea*>(QStringLiteral("deviceScroll"))->viewport();
    int widthStep = 0;
    bool resized = true;
    const double relayoutUs = medianOf(
        9, [] { QCoreApplication::processEvents(); },
        [&] {
            const int before = viewport->width();
            page.resize(widthStep++ % 2 ? 1200 : 900, 900);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            resized = resized && viewport->width() != before;
        });
    if (!resized || dash->deviceCount() != kCafes * kPerCafe) {
        std::fprintf(stderr, "the dashboard did not take the reply or the resize\n");
        return 1;
    }
    const std::string ref = "QJsonDocument::fromJson, same bytes";
    bench::printRow("dashboard first fill, 10k devices (cards made)", fillUs / 1000.0, "ms", ref,
                    parseUs / 1000.0);
    bench::printRow("dashboard refresh reusing every card", refreshUs / 1000.0, "ms", ref,
                    parseUs / 1000.0);
    bench::printRow("dashboard relayout after a resize", relayoutUs / 1000.0, "ms", ref,
                    parseUs / 1000.0);
    std::printf("target: reusing refresh within 5x the parse: %s (%.2fx)\n",
                refreshUs <= 5 * parseUs ? "met" : "missed", refreshUs / parseUs);
    return 0;
}
