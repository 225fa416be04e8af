// The real controller program's first tab against the test server, seen from outside: logged in
// by typed X input, its tab title, counts, cards and the cards' change lines (text and colours)
// read off screenshots (the texts matched against candidates drawn here in the program's font),
// gestures by real X input checked in the server's request log, an agent (vexora-session-peer)
// leaving and joining signalling, and the failures whose texts reach the program's log.
#include "tests/app/ProgramRun.h"
#include "tests/controller/CardsOnScreen.h"
#include "tests/controller/TextOnScreen.h"
#include "tests/demo/DemoScreen.h"
#include "tests/session/fixtures/SessionPeerProcess.h"
#include "tests/support/DesktopFixture.h"
#include "tests/support/TestServerFixture.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QScreen>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <functional>
#include <memory>

using namespace vexora::test;

namespace {

constexpr int kWaitMs = 60000;
constexpr int kTickWaitMs = 25000;  // one 10 s refresh tick and the reply, under load
const QString kTitle = QStringLiteral("^Vexora企业版控制端$");
const QString kCafes = QStringLiteral("/api/v1/ctrl/cafes");
const QString kIntents = QStringLiteral("/api/v1/ctrl/connect-intents");
const QString kOnline = QStringLiteral("100000001");  // the agent on signalling
const QString kOffline = QStringLiteral("200000001");
const QString kCtrl = QStringLiteral("C00000001");
const QColor kPage(0xfa, 0xfa, 0xfc);  // the style's background behind labels

QJsonObject dev(const QString& id, const QString& name) {
    return {{"id", 1}, {"device_id", id}, {"name", name}, {"os", "Linux"}, {"version", "1.5.15"}};
}

QJsonObject seed() {
    const QJsonArray cafes{
        QJsonObject{{"id", 11},
                    {"name", "一号网吧"},
                    {"perm_remote", true},
                    {"devices", QJsonArray{dev("100000003", "收银台"), dev(kOnline, "前台"),
                                           dev("100000002", "包间")}}},
        QJsonObject{{"id", 12},
                    {"name", "二号网吧"},
                    {"perm_remote", true},
                    {"devices", QJsonArray{dev(kOffline, "服务器"), dev("200000002", "监控")}}},
        QJsonObject{{"id", 13}, {"name", "三号网吧"}, {"perm_remote", true}}};
    return {{"accounts", QJsonArray{QJsonObject{{"username", "op1"},
                                                {"password", "pw1"},
                                                {"name", "Op"},
                                                {"id", 1},
                                                {"ctrl_id", kCtrl},
                                                {"ctrl_token", "t1"}}}},
            {"cafes", QJsonObject{{"op1", cafes}}},
            // The connect flow stops at an unknown status: nothing past the intent.
            {"connect_intents", QJsonObject{{kOnline, QJsonObject{{"status", "held"}}}}}};
}

// The day at UTC+8 that the program takes for today, `back` days ago.
QString dayUtc8(int back = 0) {
    return QDateTime::currentDateTimeUtc().addSecs(8 * 3600).date().addDays(-back).toString(
        QStringLiteral("yyyy-MM-dd"));
}

QJsonObject eachCategory(const QJsonValue& v) {
    QJsonObject o;
    for (const char* c : {"hardware", "processes", "services", "ports", "startup", "injections"})
        o.insert(QLatin1String(c), v);
    return o;
}

// A consistent summary of `day`: `today` changes in `changed`, `total` in
// all; every baseline ready and every category covered, but for `ports`,
// whose coverage is `ports`.
QJsonObject changes(const QString& day, int today, int total, const QJsonArray& changed,
                    const QString& ports = QStringLiteral("complete")) {
    QJsonObject coverage = eachCategory(QStringLiteral("complete"));
    coverage.insert(QStringLiteral("ports"), ports);
    return {{"day", day},
            {"timezone", "Asia/Shanghai"},
            {"has_history", total > 0},
            {"today_count", today},
            {"today_occurrences", today + 1 - (today == 0)},
            {"total_count", total},
            {"latest_change_at", total > 0 ? 1765260000 : 0},
            {"baseline_ready", eachCategory(true)},
            {"coverage", coverage},
            {"changed_categories", changed}};
}

// One card's change line: the summary sent and what the card must show.
struct ChangeRow {
    QJsonObject changes;  // empty: the device's maintenance has none
    QString text;
    QColor ink;    // the line's text colour
    QColor paper;  // the line's background
};

QList<ChangeRow> changeRows() {
    const QString today = dayUtc8();
    const QString shown = today.mid(5) + QStringLiteral(" · 3 项变化");
    const QColor grey("#8993a6"), greyBg("#f3f5fa");
    return {
        {changes(today, 3, 5, {"processes", "hardware"}), shown, QColor("#a96c10"),
         QColor("#fff5df")},
        {changes(today, 3, 5, {"processes", "ports"}), shown, QColor("#3874d4"), QColor("#edf3ff")},
        // Changes on an earlier day are history now.
        {changes(dayUtc8(1), 3, 5, {"processes"}), "查看历史变化", QColor("#3874d4"),
         QColor("#edf3ff")},
        {changes(today, 0, 0, {}), "暂无新增变化", QColor("#16855e"), QColor("#eaf8f0")},
        {changes(today, 0, 0, {}, "baseline_pending"), "正在建立变化基线", grey, greyBg},
        {changes(today, 0, 0, {}, "gap"), "变化覆盖受限", grey, greyBg},
        {changes(dayUtc8(1), 0, 0, {}), "变化待更新", grey, greyBg},
        {{}, "变化待上报", grey, greyBg}};
}

// One café with a device per row, in the order the dashboard lists them.
QJsonObject changeCafes(const QList<ChangeRow>& rows) {
    QJsonArray devices;
    for (int i = 0; i < rows.size(); ++i) {
        QJsonObject d =
            dev(QStringLiteral("30000000%1").arg(i + 1), QStringLiteral("变化%1").arg(i + 1));
        QJsonObject m{{"health", "healthy"}};
        if (!rows.at(i).changes.isEmpty())
            m.insert("changes", rows.at(i).changes);
        d.insert("maintenance", m);
        devices.append(d);
    }
    return {{"op1",
             QJsonArray{QJsonObject{
                 {"id", 21}, {"name", "变化网吧"}, {"perm_remote", true}, {"devices", devices}}}}};
}

// Pixels of `colour` in the card's header, right of its tile: the status pill.
int pillPixels(const QImage& shot, const Card& c, const QColor& colour) {
    int n = 0;
    for (int y = c.tile.y() + 2; y < c.tile.y() + 24; ++y) {
        for (int x = c.tile.x() + 52; x < c.right - 4; ++x)
            n += near(shot.pixel(x, y), colour, 4) ? 1 : 0;
    }
    return n;
}

// The selection's border colour on the card's left edge.
bool selectedBorder(const QImage& shot, const Card& c) {
    for (int x = c.tile.x() - 16; x <= c.tile.x() - 8; ++x) {
        if (near(shot.pixel(x, c.tile.y() + 148), QColor(0x9d, 0x91, 0xf5), 24))
            return true;
    }
    return false;
}

}  // namespace

class TestCtlCafesProgram : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void dashboardAfterTypedLogin();
    void cardGesturesByXInput();
    void refreshButtonSendsOneRequest();
    void agentLeavingAndJoiningFlipsItsCard();
    void serverErrorKeepsTheCards();
    void expiredLoginShowsTheLoginPage();
    void changeLinesOnTheCards();

private:
    bool startAgent();
    bool startAndLogin();
    QString findWindow() {
        const QString out = screen_->xdotool({"search", "--all", "--onlyvisible", "--pid",
                                              QString::number(run_->pid()), "--name", "."});
        const QRegularExpression title(kTitle);
        for (const QString& id : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            if (title.match(screen_->xdotool({"getwindowname", id}).trimmed()).hasMatch())
                return id;
        }
        return {};
    }
    // Grabbed through this process's own X connection and kept with the logs.
    QImage grab(const QString& name) {
        return DesktopFixture::grabScreen(name, 300);  // the program's paint after the last change
    }
    QRect windowRect() { return screen_->geometry(win_); }
    // Waits for a screenshot whose cards satisfy `cond`; the cards last seen.
    QList<Card> waitCards(const std::function<bool(const QList<Card>&)>& cond, int ms = kWaitMs) {
        QList<Card> cards;
        (void)QTest::qWaitFor(
            [&] { return cond(cards = cardsOn(grab(QStringLiteral("cards")), windowRect())); }, ms);
        return cards;
    }
    static QString describe(const QList<Card>& cards) {
        QStringList out;
        for (const Card& c : cards)
            out.append(QStringLiteral("%1,%2-%3%4")
                           .arg(c.tile.x())
                           .arg(c.tile.y())
                           .arg(c.right)
                           .arg(c.online ? " online" : ""));
        return out.join(QStringLiteral("; "));
    }
    static bool seedShown(const QList<Card>& cards) {
        return cards.size() == 5 && cards.at(0).online &&
               std::none_of(cards.begin() + 1, cards.end(), [](const Card& c) { return c.online; });
    }
    bool doubleClick(const QPoint& p) {
        return !screen_
                    ->xdotool({"mousemove", "--sync", QString::number(p.x()),
                               QString::number(p.y()), "click", "--repeat", "2", "--delay", "80",
                               "1"})
                    .isNull();
    }
    QString log() const {
        QFile f(home_->path() + QStringLiteral("/config/VexoraNetBar/ctl.log"));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    int gets() { return countOf(kCafes); }
    int countOf(const QString& path) {
        int n = 0;
        for (const QJsonValue& v : server_.requests())
            n += v.toObject().value("path").toString() == path ? 1 : 0;
        return n;
    }
    QList<QJsonObject> intents() {
        QList<QJsonObject> out;
        for (const QJsonValue& v : server_.requests()) {
            const QJsonObject r = v.toObject();
            if (r.value("path").toString() == kIntents)
                out.append(QJsonDocument::fromJson(r.value("body").toString().toUtf8()).object());
        }
        return out;
    }
    // Clears the request log just after a tick's GET: the next tick is ~10 s away.
    bool clearAfterTick(QElapsedTimer* since);
    // Where "↻ 刷新" is on screen (found by its word), null when not found.
    QPoint refreshButton();
    // Where the folded offline devices' switch is on screen, null when not found.
    QPoint fold() {
        const QRect w = windowRect();
        const TextOnScreen::Match m =
            TextOnScreen::best(grab(QStringLiteral("fold")),
                               QRect(w.center().x(), w.top(), w.width() / 2, w.height() / 3),
                               {QStringLiteral("展开离线"), QStringLiteral("收起离线")},
                               {TextOnScreen::styleFont(), QColor(0x1e, 0x29, 0x3b), Qt::white});
        qInfo("fold switch %s score %.2f", qPrintable(m.text), m.score);
        return m.score >= 0.5 && m.text == QStringLiteral("展开离线") ? QRect(m.at, m.size).center()
                                                                      : QPoint();
    }
    // The first tab's title among the likely ones; empty when none fits well.
    QString tabTitle(const QImage& shot) {
        const QRect w = windowRect();
        const TextOnScreen::Match m = TextOnScreen::best(
            shot, QRect(w.left(), w.top(), w.width(), w.height() / 3),
            {"我的企业", "我的企业(0/5)", "我的企业(1/5)", "我的企业(2/5)", "我的企业(1/4)"},
            {TextOnScreen::styleFont(10, 600), QColor(0x63, 0x66, 0xf1), Qt::white});
        return m.score >= 0.8 ? m.text : QString();
    }

    TestServerFixture server_;
    std::unique_ptr<DemoScreen> screen_;
    QTemporaryDir scratch_;
    std::unique_ptr<SessionPeerProcess> agent_;
    std::unique_ptr<QTemporaryDir> home_;
    std::unique_ptr<ProgramRun> run_;
    QString win_;
};

void TestCtlCafesProgram::initTestCase() {
    QVERIFY2(!ProgramRun::path(ProgramRun::Role::Controller).isEmpty(), "VEXORA_CTL_PROGRAM unset");
    QVERIFY2(server_.start(seed()), qPrintable(server_.error()));
    server_.trustCa({{"api", server_.apiUrl()}, {"signal", server_.signalUrl().toString()}});
    qputenv("PULSE_SERVER", "unix:/nonexistent/vexora-test-pulse");
    screen_ = std::make_unique<DemoScreen>(qEnvironmentVariable("DISPLAY"), scratch_.path());
    QVERIFY(startAgent());
}

bool TestCtlCafesProgram::startAgent() {
    agent_ = std::make_unique<SessionPeerProcess>();
    agent_->start(kOnline, {"--role", "agent", "--url", server_.signalUrl().toString(),
                            "--password", "agent-secret"});
    return agent_->waitOnline(server_, kWaitMs);
}

void TestCtlCafesProgram::init() {
    if (!agent_->running() || server_.wsClient(kOnline).isEmpty())
        QVERIFY(startAgent());
    server_.controlPost(QStringLiteral("/test/requests/clear"));
    QVERIFY(startAndLogin());
}

void TestCtlCafesProgram::cleanup() {
    grab(QStringLiteral("end-%1").arg(QTest::currentTestFunction()));
    server_.controlPost(QStringLiteral("/test/reply/clear"));
    server_.controlPost(QStringLiteral("/test/state"), {{"cafes", seed().value("cafes")}});
    run_.reset();
    home_.reset();
    QTRY_VERIFY_WITH_TIMEOUT(server_.wsClient(kCtrl).isEmpty(), kWaitMs);
}

bool TestCtlCafesProgram::startAndLogin() {
    home_ = std::make_unique<QTemporaryDir>();
    run_ = std::make_unique<ProgramRun>();
    QProcessEnvironment env = ProgramRun::desktopEnvironment();
    env.insert("HOME", home_->path());
    env.insert("XDG_CONFIG_HOME", home_->path() + QStringLiteral("/config"));
    const QString runtime = home_->path() + QStringLiteral("/run");
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    env.insert("XDG_RUNTIME_DIR", runtime);
    if (!run_->start(ProgramRun::Role::Controller, {}, env))
        return false;
    if (!QTest::qWaitFor([&] { return !(win_ = findWindow()).isEmpty(); }, kWaitMs)) {
        qWarning("no window: %s", qPrintable(run_->err()));
        return false;
    }
    // Wide enough for all five cards in one row.
    screen_->xdotool({"windowsize", "--sync", win_, "1500", "900"});
    screen_->xdotool({"windowmove", "--sync", win_, "20", "20"});
    // The two fields stand above the login button, the page's primary button.
    for (int attempt = 0; attempt < 3; ++attempt) {
        screen_->xdotool({"windowactivate", "--sync", win_});
        QRect login;
        (void)QTest::qWaitFor(
            [&] {
                // Below the banner, whose gradient passes through the accent colour.
                login = DemoScreen::primaryButton(grab(QStringLiteral("login-page")),
                                                  windowRect().adjusted(0, 120, 0, 0));
                return !login.isNull();
            },
            kWaitMs);
        if (login.isNull())
            return false;
        const int x = login.center().x();
        if (!screen_->click({x, login.center().y() - 114}) ||
            screen_->xdotool({"key", "ctrl+a"}).isNull() || !screen_->type(QStringLiteral("op1")) ||
            !screen_->click({x, login.center().y() - 71}) ||
            screen_->xdotool({"key", "ctrl+a"}).isNull() ||
            !screen_->type(QStringLiteral("pw1"), QStringLiteral("Return")))
            return false;
        if (QTest::qWaitFor([&] { return !server_.wsClient(kCtrl).isEmpty(); }, 20000))
            return true;
        grab(QStringLiteral("login-typed"));
    }
    qWarning("requests: %s", QJsonDocument(server_.requests()).toJson().constData());
    qWarning("clients: %s", QJsonDocument(server_.wsClients()).toJson().constData());
    qWarning("not logged in; log:\n%s", qPrintable(log().right(3000)));
    return false;
}

bool TestCtlCafesProgram::clearAfterTick(QElapsedTimer* since) {
    server_.controlPost(QStringLiteral("/test/requests/clear"));
    if (!QTest::qWaitFor([&] { return gets() > 0; }, kTickWaitMs))
        return false;
    server_.controlPost(QStringLiteral("/test/requests/clear"));
    since->start();
    return true;
}

QPoint TestCtlCafesProgram::refreshButton() {
    const QImage shot = grab(QStringLiteral("refresh-button"));
    const QRect w = windowRect();
    // The button's word agrees less well with the drawn one than the labels'
    // texts do (about 0.6 against 0.95 and more), hence the lower bar; the GET
    // that the click must cause proves the place.
    const TextOnScreen::Match m = TextOnScreen::find(
        shot, QRect(w.center().x(), w.top(), w.width() / 2, w.height() / 3), QStringLiteral("刷新"),
        {TextOnScreen::styleFont(), QColor(0x1e, 0x29, 0x3b), Qt::white});
    qInfo("refresh button word score %.2f at %d,%d", m.score, m.at.x(), m.at.y());
    return m.score >= 0.5 ? QRect(m.at, m.size).center() : QPoint();
}

void TestCtlCafesProgram::dashboardAfterTypedLogin() {
    const QList<Card> cards = waitCards(seedShown);
    QVERIFY2(seedShown(cards), qPrintable(describe(cards)));
    const QImage shot = grab(QStringLiteral("dashboard-after-login"));
    const QRect w = windowRect();
    const QRect top(w.left(), w.top(), w.width(), w.height() / 3);
    QCOMPARE(tabTitle(shot), QStringLiteral("我的企业(1/5)"));
    const TextOnScreen::Match counts = TextOnScreen::best(
        shot, top, {"在线 0 · 离线 5", "在线 1 · 离线 4", "在线 2 · 离线 3", "在线 1 · 离线 3"},
        {TextOnScreen::styleFont(), QColor(0x1e, 0x29, 0x3b), kPage});
    QCOMPARE(counts.text, QStringLiteral("在线 1 · 离线 4"));
    QVERIFY2(counts.score >= 0.8, qPrintable(QString::number(counts.score)));
    // The online card first, its pill green; no offline card has any green.
    const QColor green(0xea, 0xf8, 0xf0);
    QVERIFY(pillPixels(shot, cards.at(0), green) >= 40);
    for (int i = 1; i < cards.size(); ++i)
        QCOMPARE(pillPixels(shot, cards.at(i), green), 0);
    QVERIFY(std::none_of(cards.begin(), cards.end(),
                         [&](const Card& c) { return selectedBorder(shot, c); }));
    // Every GET carried the login's bearer token.
    QVERIFY(server_.requestsAuthorized(kCafes, QStringLiteral("Bearer ")));
}

void TestCtlCafesProgram::cardGesturesByXInput() {
    const QList<Card> cards = waitCards(seedShown);
    QVERIFY(seedShown(cards));
    screen_->xdotool({"windowactivate", "--sync", win_});
    // A press selects: the border moves to the pressed card.
    const Card& off = cards.at(3);
    QVERIFY(screen_->click(off.body()));
    QVERIFY(waitCards([&](const QList<Card>& now) {
                const QImage shot = grab(QStringLiteral("selected"));
                return now.size() == 5 && selectedBorder(shot, now.at(3)) &&
                       !selectedBorder(shot, now.at(0));
            }).size() == 5);
    // A double-click on an offline card asks for nothing.
    QVERIFY(doubleClick(off.body()));
    QTest::qWait(1000);
    QCOMPARE(intents(), QList<QJsonObject>());
    // On the permitted online card: one intent with the default mode.
    QVERIFY(doubleClick(cards.at(0).body()));
    QTRY_COMPARE_WITH_TIMEOUT(intents().size(), 1, kWaitMs);
    QCOMPARE(intents().at(0), (QJsonObject{{"device_id", kOnline}, {"mode", "control"}}));
    QTRY_VERIFY_WITH_TIMEOUT(log().contains(QStringLiteral("ℹ 授权状态未知:held")), kWaitMs);
    QTest::qWait(1000);
    QCOMPARE(intents().size(), 1);
}

void TestCtlCafesProgram::refreshButtonSendsOneRequest() {
    QVERIFY(seedShown(waitCards(seedShown)));
    screen_->xdotool({"windowactivate", "--sync", win_});
    const QPoint button = refreshButton();
    QVERIFY(!button.isNull());
    // Between two ticks: the click's GET and nothing else.
    for (int attempt = 0; attempt < 3; ++attempt) {
        QElapsedTimer sinceTick;
        QVERIFY(clearAfterTick(&sinceTick));
        QVERIFY(screen_->click(button));
        QVERIFY(QTest::qWaitFor([&] { return gets() >= 1; }, 8000));
        QTest::qWait(1000);
        const int n = gets();
        if (sinceTick.elapsed() > 9000)
            continue;  // the next tick may have come: measure again
        QCOMPARE(n, 1);
        return;
    }
    QFAIL("no quiet interval between two ticks");
}

void TestCtlCafesProgram::agentLeavingAndJoiningFlipsItsCard() {
    QVERIFY(seedShown(waitCards(seedShown)));
    agent_->terminate();
    QTRY_VERIFY_WITH_TIMEOUT(server_.wsClient(kOnline).isEmpty(), kWaitMs);
    const auto allOffline = [](const QList<Card>& c) {
        return c.size() == 5 &&
               std::none_of(c.begin(), c.end(), [](const Card& x) { return x.online; });
    };
    QVERIFY(allOffline(waitCards(allOffline, kTickWaitMs)));
    grab(QStringLiteral("agent-left"));
    QVERIFY(startAgent());
    QVERIFY(seedShown(waitCards(seedShown, kTickWaitMs)));
}

void TestCtlCafesProgram::serverErrorKeepsTheCards() {
    QVERIFY(seedShown(waitCards(seedShown)));
    server_.controlPost(QStringLiteral("/test/reply"),
                        {{"method", "GET"},
                         {"path", kCafes},
                         {"status", 500},
                         {"json", QJsonObject{{"error", "数据库维护中"}}}});
    QTRY_VERIFY_WITH_TIMEOUT(log().contains(QStringLiteral("ℹ 加载企业失败:数据库维护中")),
                             kTickWaitMs);
    const QImage shot = grab(QStringLiteral("server-error"));
    QVERIFY(seedShown(cardsOn(shot, windowRect())));
    QCOMPARE(tabTitle(shot), QStringLiteral("我的企业(1/5)"));
    QVERIFY(!server_.wsClient(kCtrl).isEmpty());
}

void TestCtlCafesProgram::expiredLoginShowsTheLoginPage() {
    QVERIFY(seedShown(waitCards(seedShown)));
    server_.controlPost(QStringLiteral("/test/reply"), {{"method", "GET"},
                                                        {"path", kCafes},
                                                        {"status", 401},
                                                        {"json", QJsonObject{{"error", "x"}}}});
    server_.controlPost(QStringLiteral("/test/requests/clear"));
    QTRY_VERIFY_WITH_TIMEOUT(server_.wsClient(kCtrl).isEmpty(), kTickWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(log().contains(QStringLiteral("已退出登录")), kWaitMs);
    QCOMPARE(gets(), 1);
    const QImage shot = grab(QStringLiteral("login-expired"));
    QVERIFY(cardsOn(shot, windowRect()).isEmpty());
    QVERIFY(!DemoScreen::primaryButton(shot, windowRect().adjusted(0, 120, 0, 0)).isNull());
    const TextOnScreen::Match m = TextOnScreen::best(
        shot, windowRect(), {"登录已过期,请重新登录", "长时间无操作,已自动退出登录"},
        {TextOnScreen::styleFont(), QColor(0xdc, 0x26, 0x26), kPage});
    QCOMPARE(m.text, QStringLiteral("登录已过期,请重新登录"));
    QVERIFY2(m.score >= 0.8, qPrintable(QString::number(m.score)));
    // No tick asks again once logged out.
    QTest::qWait(12000);
    QCOMPARE(gets(), 1);
}

void TestCtlCafesProgram::changeLinesOnTheCards() {
    QVERIFY(seedShown(waitCards(seedShown)));
    // The rows hold today's date: not across midnight at UTC+8.
    const qint64 toMidnight = 86400 - (QDateTime::currentSecsSinceEpoch() + 8 * 3600) % 86400;
    if (toMidnight < 120)
        QTest::qWait(int(toMidnight + 2) * 1000);
    const QList<ChangeRow> rows = changeRows();
    server_.controlPost(QStringLiteral("/test/state"), {{"cafes", changeCafes(rows)}});
    // Tall enough for two rows of cards.
    screen_->xdotool({"windowmove", "--sync", win_, "0", "0"});
    screen_->xdotool({"windowsize", "--sync", win_, "1580", "990"});
    // Six offline devices and more are folded away: unfold them by their switch.
    QTRY_VERIFY_WITH_TIMEOUT(!fold().isNull(), kTickWaitMs);
    QVERIFY(screen_->click(fold()));
    const auto allShown = [&](const QList<Card>& c) { return c.size() == rows.size(); };
    const QList<Card> cards = waitCards(allShown, kTickWaitMs);
    QVERIFY2(allShown(cards), qPrintable(describe(cards)));
    const QImage shot = grab(QStringLiteral("change-lines"));
    QStringList texts;
    for (const ChangeRow& r : rows)
        texts.append(QStringLiteral("↻  ") + r.text);
    QFont font = TextOnScreen::styleFont();
    font.setPixelSize(11);
    for (int i = 0; i < rows.size(); ++i) {
        const ChangeRow& r = rows.at(i);
        const Card& c = cards.at(i);
        // The line's pill, below the CPU and memory bars.
        const QRect line(c.tile.x() - 4, c.tile.y() + 205, c.right - c.tile.x() + 4, 40);
        const TextOnScreen::Match m = TextOnScreen::best(shot, line, texts, {font, r.ink, r.paper});
        QCOMPARE(m.text, texts.at(i));
        QVERIFY2(m.score >= 0.8, qPrintable(QStringLiteral("%1: %2").arg(r.text).arg(m.score)));
        int paper = 0;
        int ink = 0;
        for (int y = line.top(); y <= line.bottom(); ++y) {
            for (int x = line.left(); x <= line.right(); ++x) {
                paper += near(shot.pixel(x, y), r.paper, 2) ? 1 : 0;
                ink += near(shot.pixel(x, y), r.ink, 24) ? 1 : 0;
            }
        }
        qInfo("%s: score %.2f, %d paper, %d ink", qPrintable(r.text), m.score, paper, ink);
        QVERIFY2(
            paper >= 2000 && ink >= 10,
            qPrintable(QStringLiteral("%1: %2 paper, %3 ink").arg(r.text).arg(paper).arg(ink)));
    }
}

VEXORA_TEST_DESKTOP_MAIN(TestCtlCafesProgram)
#include "tst_CtlCafesProgram.moc"
