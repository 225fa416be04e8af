// The device dashboard's refresh with 10,000 devices in 100 cafés on a private
// X desktop: the first fill (every card created), a refresh that reuses every
// card, and the relayout after a resize, each beside QJsonDocument::fromJson of
// the same reply bytes measured in the same run; once without and once with a
// valid daily change summary on every device.
#include "bench/support/BenchSetUp.h"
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

QJsonObject everyCategory(const QJsonValue& value) {
    QJsonObject o;
    for (const char* c : {"hardware", "processes", "services", "ports", "startup", "injections"})
        o.insert(QLatin1String(c), value);
    return o;
}

// A summary that passes every check, so the line is computed in full.
QJsonObject changes(int d) {
    return {{"day", "2026-12-09"},
            {"timezone", "Asia/Shanghai"},
            {"has_history", true},
            {"today_count", 2},
            {"today_occurrences", 3},
            {"total_count", 4 + d},
            {"latest_change_at", 1765260000},
            {"baseline_ready", everyCategory(true)},
            {"coverage", everyCategory(d % 7 == 0 ? "gap" : "complete")},
            {"changed_categories", QJsonArray{"processes", d % 5 == 0 ? "hardware" : "ports"}}};
}

// A reply as the server sends it: every third device online with a fresh summary.
QByteArray replyBytes(bool withChanges) {
    QJsonArray cafes;
    for (int c = 0; c < kCafes; ++c) {
        QJsonArray devices;
        for (int d = 0; d < kPerCafe; ++d) {
            const bool online = d % 3 == 0;
            QJsonObject m{{"stale", false},    {"health", "healthy"},    {"security", "warning"},
                          {"load", "healthy"}, {"cpu_percent", d % 101}, {"memory_percent", 50.5}};
            if (withChanges)
                m.insert("changes", changes(d));
            devices.append(QJsonObject{{"id", c * kPerCafe + d + 1},
                                       {"device_id", QString::number(100000000 + c * kPerCafe + d)},
                                       {"name", QStringLiteral("机器 %1-%2").arg(c).arg(d)},
                                       {"category", d % 10 == 0 ? "server" : "cashier"},
                                       {"os", "Kylin Linux V10"},
                                       {"version", "1.5.15"},
                                       {"online", online},
                                       {"maintenance", m}});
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

struct Figures {
    double parseUs = 0;
    double fillUs = 0;
    double refreshUs = 0;
    double relayoutUs = 0;
    bool ok = false;
};

// Fill, reusing refresh and relayout of a fresh dashboard on `page` for one reply.
Figures measure(QWidget& page, QVBoxLayout* col, const QByteArray& bytes, bool withSummary) {
    Figures f;
    const QJsonArray reply = QJsonDocument::fromJson(bytes).array();
    f.parseUs = bench::medianMicros(9, [&] { (void)QJsonDocument::fromJson(bytes).array(); });
    std::unique_ptr<DeviceDashboard> dash;
    f.fillUs = medianOf(
        3,
        [&] {
            dash.reset();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            dash = std::make_unique<DeviceDashboard>(&page);
            // The day of the summaries, so their lines read "changes today".
            dash->setClock([] { return qint64(1796788800); });
            col->addWidget(dash.get());
            dash->show();
            QCoreApplication::processEvents();
        },
        [&] { dash->setCafes(reply); });
    f.refreshUs = medianOf(
        9, [] { QCoreApplication::processEvents(); }, [&] { dash->setCafes(reply); });
    QWidget* viewport = dash->findChild<QScrollArea*>(QStringLiteral("deviceScroll"))->viewport();
    bool resized = true;
    f.relayoutUs = medianOf(
        9, [] { QCoreApplication::processEvents(); },
        [&] {
            const int before = viewport->width();
            page.resize(page.width() == 900 ? 1200 : 900, 900);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            resized = resized && viewport->width() != before;
        });
    // With the summary, each line is computed; without, it waits for one.
    const bool lineShown =
        dash->groups.value(0).devices.value(0).changeText != QStringLiteral("变化待上报");
    f.ok = resized && dash->deviceCount() == kCafes * kPerCafe && lineShown == withSummary;
    dash.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return f;
}

void printFigures(const Figures& f, const std::string& variant) {
    const std::string ref = "QJsonDocument::fromJson, same bytes";
    const double parseMs = f.parseUs / 1000.0;
    bench::printRow("first fill, 10k devices" + variant, f.fillUs / 1000.0, "ms", ref, parseMs);
    bench::printRow("refresh reusing every card" + variant, f.refreshUs / 1000.0, "ms", ref,
                    parseMs);
    bench::printRow("relayout after a resize" + variant, f.relayoutUs / 1000.0, "ms", ref, parseMs);
    std::printf("target%s: reusing refresh within 5x the parse: %s (%.2fx)\n", variant.c_str(),
                f.refreshUs <= 5 * f.parseUs ? "met" : "missed", f.refreshUs / f.parseUs);
}

}  // namespace

int main(int argc, char** argv) {
    TestEnv env;
    DesktopFixture desktop;
    if (!bench::startDesktop(desktop))
        return 1;
    QApplication app(argc, argv);
    // The dashboard as the main window holds it: a child of a shown page, so a
    // resize reaches the grid at once.
    QWidget page;
    auto* col = new QVBoxLayout(&page);
    page.resize(1200, 900);
    page.show();
    if (!QTest::qWaitForWindowExposed(&page, 30000)) {
        std::fprintf(stderr, "the page was not shown\n");
        return 1;
    }
    const Figures plain = measure(page, col, replyBytes(false), false);
    const Figures summary = measure(page, col, replyBytes(true), true);
    if (!plain.ok || !summary.ok) {
        std::fprintf(stderr, "the dashboard did not take the reply or the resize\n");
        return 1;
    }
    printFigures(plain, " (no summary)");
    printFigures(summary, " (with summary)");
    std::printf("refresh with the summary / without: %.2fx\n", summary.refreshUs / plain.refreshUs);
    return 0;
}
