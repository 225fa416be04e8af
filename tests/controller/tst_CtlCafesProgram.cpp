// The real controller program's first tab against the test server, seen from
// outside: logged in by typed X input, its tab title, counts and cards read
// off screenshots (the texts matched against candidates drawn here in the
// program's font), gestures by real X input checked in the server's request
// log, an agent (vexora-session-peer) leaving and joining signalling, and the
// failures whose texts reach the program's log.
#include "tests/app/ProgramRun.h"
#include "tests/controller/TextOnScreen.h"
#include "tests/demo/DemoScreen.h"
#include "tests/session/SessionPeerProcess.h"
#include "tests/support/DesktopFixture.h"
#include "tests/support/TestServerFixture.h"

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

bool near(QRgb p, const QColor& c, int tol) {
    return std::abs(qRed(p) - c.red()) <= tol && std::abs(qGreen(p) - c.green()) <= tol &&
           std::abs(qBlue(p) - c.blue()) <= tol;
}

// A device card as the screen shows it: found by its tile, whose colour says
// online (blue) or offline (grey).
struct Card {
    QPoint tile;  // the tile's left edge, about 12 px right of and 16 below the card's corner
    bool online = false;
    int right = 0;  // the card's last column
    QPoint body() const { return {(tile.x() + right) / 2, tile.y() + 148}; }
};

bool onlineTile(QRgb p) {
    return qBlue(p) - qRed(p) > 90 && qBlue(p) > 200;
}
bool offlineTile(QRgb p) {
    const int d = qBlue(p) - qRed(p);
    return d >= 18 && d <= 38 && qRed(p) >= 128 && qRed(p) <= 186;
}

// The cards inside `area`, in reading order.
QList<Card> cardsOn(const QImage& shot, const QRect& area) {
    const QRect a = area.intersected(shot.rect());
    const auto block = [&](int x, int y, bool (*test)(QRgb)) {
        for (int dy = 0; dy < 20; ++dy) {
            for (int dx = 0; dx < 6; ++dx) {
                if (!a.contains(x + dx, y + dy) || !test(shot.pixel(x + dx, y + dy)))
                    return false;
            }
        }
        return true;
    };
    QList<Card> cards;
    for (int y = a.top(); y <= a.bottom(); ++y) {
        for (int x = a.left(); x <= a.right(); ++x) {
            // The tile's left edge, with the header's band on both sides of
            // the 46 px tile: not a button of the same colours.
            const QColor band(0xf4, 0xf3, 0xff);
            if (!a.contains(x - 4, y) || !a.contains(x + 50, y) ||
                !near(shot.pixel(x - 4, y + 10), band, 3) ||
                !near(shot.pixel(x + 50, y + 10), band, 3))
                continue;
            const bool on = block(x, y, onlineTile);
            if (!on && !block(x, y, offlineTile))
                continue;
            auto same = std::find_if(cards.begin(), cards.end(), [&](const Card& c) {
                return std::abs(c.tile.x() - x) < 60 && std::abs(c.tile.y() - y) < 60;
            });
            if (same == cards.end()) {
                cards.append({QPoint(x, y), on, 0});
                continue;
            }
            same->tile = QPoint(std::min(same->tile.x(), x), std::min(same->tile.y(), y));
        }
    }
    for (Card& c : cards) {
        // The card's white body, just below the header, ends where the canvas shows again.
        int x = c.tile.x() + 60;
        const int y = c.tile.y() + 52;
        while (x < a.right() && !near(shot.pixel(x, y), QColor(0xee, 0xf1, 0xf8), 2))
            ++x;
        c.right = x - 1;
    }
    std::sort(cards.begin(), cards.end(), [](const Card& l, const Card& r) {
        return std::abs(l.tile.y() - r.tile.y()) > 30 ? l.tile.y() < r.tile.y()
                                                      : l.tile.x() < r.tile.x();
    });
    return cards;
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
        QTest::qWait(300);  // the program's paint after the last change
        const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        if (!qEnvironmentVariableIsEmpty("VEXORA_SCREENSHOT_DIR")) {
            QDir().mkpath(qEnvironmentVariable("VEXORA_SCREENSHOT_DIR"));
            shot.save(qEnvironmentVariable("VEXORA_SCREENSHOT_DIR") + QLatin1Char('/') + name +
                      QStringLiteral(".png"));
        }
        return shot;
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
    return agent_->waitOnline(kWaitMs);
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
    for (const QJsonValue& v : server_.requests()) {
        const QJsonObject r = v.toObject();
        if (r.value("path").toString() == kCafes)
            QVERIFY(r.value("headers")
                        .toObject()
                        .value("authorization")
                        .toString()
                        .startsWith("Bearer "));
    }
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

VEXORA_TEST_DESKTOP_MAIN(TestCtlCafesProgram)
#include "tst_CtlCafesProgram.moc"
