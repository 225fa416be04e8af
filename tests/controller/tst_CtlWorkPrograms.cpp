// Two real controller programs, A and B, on one X desktop with a real tray
// (trayer), driven by X input, with vexora-session-peer as the agents and the
// test server in between: an approval that B denies and then grants, a help
// ticket that B claims, and invitations that B accepts, declines and takes by
// code. Each program's status texts are read from its own log.
//
// A's invitations are posted with A's own login token by the test: the invite
// action sits in the session window's tool bar, which offers nothing that X
// input from outside could find; the dialog itself is driven in the window suites.
#include "tests/app/ProgramRun.h"
#include "tests/demo/DemoScreen.h"
#include "tests/session/SessionPeerProcess.h"
#include "tests/session/SignalPeer.h"
#include "tests/support/DesktopFixture.h"
#include "tests/support/TestServerFixture.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace vexora::test;

namespace {

constexpr int kWaitMs = 60000;
const QString kTitle = QStringLiteral("^Vexora企业版控制端$");
const QString kGuarded = QStringLiteral("123456789");  // B approves calls to it
const QString kOpen = QStringLiteral("223456789");     // reachable with the intent's grant
const QString kCtrlA = QStringLiteral("C0000000A");
const QString kCtrlB = QStringLiteral("C0000000B");

QJsonObject seed() {
    const QJsonArray accounts{QJsonObject{{"username", "opa"},
                                          {"password", "pa"},
                                          {"name", "A"},
                                          {"id", 1},
                                          {"ctrl_id", kCtrlA},
                                          {"ctrl_token", "ta"}},
                              QJsonObject{{"username", "opb"},
                                          {"password", "pb"},
                                          {"name", "B"},
                                          {"id", 2},
                                          {"ctrl_id", kCtrlB},
                                          {"ctrl_token", "tb"}}};
    return {{"accounts", accounts},
            {"grants", QJsonArray{"grant-open"}},
            {"connect_intents",
             QJsonObject{{kOpen, QJsonObject{{"status", "approved"}, {"grant", "grant-open"}}}}},
            {"device_info",
             QJsonObject{{kGuarded, QJsonObject{{"approver", "opb"},
                                                {"cafe_name", "一号店"},
                                                {"device_name", "收银台"}}},
                         {kOpen, QJsonObject{{"cafe_name", "一号店"}, {"device_name", "前台"}}}}}};
}

// One controller program with a HOME of its own, logged in.
struct Ctl {
    QString name;
    QString user;
    QString password;
    QString ctrl;
    QTemporaryDir home;
    ProgramRun run;

    QString logPath() const { return home.path() + QStringLiteral("/config/VexoraNetBar/ctl.log"); }
    QString log() const {
        QFile f(logPath());
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    bool logged(const QString& text) const { return log().contains(text); }
};

}  // namespace

class TestCtlWorkPrograms : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();
    void approvalDeniedThenGranted();
    void ticketClaimedByB();
    void invitationsAcceptedDeclinedAndByCode();

private:
    bool startCtl(Ctl& c);
    bool startAgent(std::unique_ptr<SessionPeerProcess>& agent, const QString& id);
    // The first viewable window of `c` whose title matches `pattern`. xdotool
    // joins its search conditions by "or" unless told "--all".
    QString findWindow(const Ctl& c, const QString& pattern) {
        const QString out = screen_->xdotool({"search", "--all", "--onlyvisible", "--pid",
                                              QString::number(c.run.pid()), "--name", "."});
        const QRegularExpression title(pattern);
        for (const QString& id : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            if (title.match(screen_->xdotool({"getwindowname", id}).trimmed()).hasMatch())
                return id;
        }
        return {};
    }
    QString window(const Ctl& c, const QString& pattern) {
        QString id;
        (void)QTest::qWaitFor([&] { return !(id = findWindow(c, pattern)).isEmpty(); }, kWaitMs);
        return id;
    }
    bool gone(const Ctl& c, const QString& pattern) {
        return QTest::qWaitFor([&] { return findWindow(c, pattern).isEmpty(); }, kWaitMs);
    }
    // The primary (accent) button of `win`, raised first so that nothing covers it.
    QRect primary(const QString& win, const QString& shot) {
        QRect r;
        if (screen_->xdotool({"windowactivate", "--sync", win}).isNull())
            return r;
        QImage image;
        (void)QTest::qWaitFor(
            [&] {
                // Grabbed through this process's own X connection: xwd dumps
                // the programs' dialogs black.
                image = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
                r = accentButton(image, screen_->geometry(win));
                return !r.isNull();
            },
            kWaitMs);
        if (r.isNull() && !qEnvironmentVariableIsEmpty("VEXORA_SCREENSHOT_DIR"))
            image.save(qEnvironmentVariable("VEXORA_SCREENSHOT_DIR") + "/no-button-" + shot +
                       ".png");
        if (r.isNull())
            qWarning("no primary button in window %s at %d,%d %dx%d", qPrintable(win),
                     screen_->geometry(win).x(), screen_->geometry(win).y(),
                     screen_->geometry(win).width(), screen_->geometry(win).height());
        return r;
    }
    // The first block of the accent colour at least 24 pixels wide and
    // 12 high inside `within`: a filled primary button, not a tab's underline.
    static QRect accentButton(const QImage& shot, const QRect& within) {
        const QRect area = within.intersected(shot.rect());
        const auto accent = [&shot](int x, int y) {
            // #6366F1 and its hover and focus shades.
            const QColor c = shot.pixelColor(x, y);
            return c.red() >= 0x48 && c.red() <= 0x88 && c.green() >= 0x40 && c.green() <= 0x8c &&
                   c.blue() >= 0xd8;
        };
        const auto light = [&shot](int x, int y) {
            if (!shot.rect().contains(x, y))
                return false;
            const QColor c = shot.pixelColor(x, y);
            return c.red() > 190 && c.green() > 190 && c.blue() > 190;
        };
        const auto share = [&](int y, int x0, int x1) {
            int n = 0;
            for (int x = x0; x <= x1; ++x)
                n += accent(x, y) ? 1 : 0;
            return n * 10 >= (x1 - x0 + 1) * 4;
        };
        for (int y = area.top(); y <= area.bottom(); ++y) {
            int run = 0;
            for (int x = area.left(); x <= area.right() + 1; ++x) {
                if (x <= area.right() && accent(x, y)) {
                    ++run;
                    continue;
                }
                if (run >= 24) {
                    const int x0 = x - run, x1 = x - 1;
                    int h = 0;
                    while (y + h <= area.bottom() && share(y + h, x0, x1))
                        ++h;
                    // A button stands on a light page; a gradient does not.
                    if (h >= 12 && light(x0 - 3, y + h / 2) && light(x1 + 3, y + h / 2))
                        return QRect(x0, y, x1 - x0 + 1, h);
                }
                run = 0;
            }
        }
        return {};
    }
    // The button left of the primary one in the same row (the dialogs' "拒绝").
    static QPoint leftOf(const QRect& r) { return {r.left() - r.width() / 2 - 8, r.center().y()}; }
    bool quickConnect(Ctl& c, const QString& text) {
        const QString win = window(c, kTitle);
        const QRect button = primary(win, QStringLiteral("quick-") + c.name);
        if (button.isNull())
            return false;
        const QRect w = screen_->geometry(win);
        return screen_->click({(w.left() + button.left()) / 2, button.center().y()}) &&
               screen_->xdotool({"key", "ctrl+a"}).isNull() == false &&
               screen_->type(text, QStringLiteral("Return"));
    }
    QList<QJsonObject> callsFrom(const QString& ctrl) {
        return serverPayloads(server_, ctrl, QStringLiteral("call"));
    }
    // A REST request as the operator `user` is logged in now (its newest token).
    QJsonObject restAs(const QString& user, const QString& path, const QJsonObject& body);
    void screenshot(const QString& name) { DesktopFixture::screenshot(name); }

    TestServerFixture server_;
    std::unique_ptr<DemoScreen> screen_;
    QTemporaryDir scratch_;
    std::unique_ptr<QProcess> tray_;
    std::unique_ptr<SessionPeerProcess> guarded_;
    std::unique_ptr<SessionPeerProcess> open_;
    std::unique_ptr<Ctl> a_;
    std::unique_ptr<Ctl> b_;
};

void TestCtlWorkPrograms::initTestCase() {
    QVERIFY2(!ProgramRun::path(ProgramRun::Role::Controller).isEmpty(), "VEXORA_CTL_PROGRAM unset");
    QVERIFY2(server_.start(seed()), qPrintable(server_.error()));
    server_.trustCa({{"api", server_.apiUrl()}, {"signal", server_.signalUrl().toString()}});
    qputenv("PULSE_SERVER", "unix:/nonexistent/vexora-test-pulse");
    screen_ = std::make_unique<DemoScreen>(qEnvironmentVariable("DISPLAY"), scratch_.path());
    tray_ = std::make_unique<QProcess>();
    tray_->start("trayer", {"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width",
                            "160", "--height", "32"});
    QVERIFY(tray_->waitForStarted(30000));
    QVERIFY(startAgent(guarded_, kGuarded));
    QVERIFY(startAgent(open_, kOpen));
}

void TestCtlWorkPrograms::cleanupTestCase() {
    if (tray_) {
        tray_->terminate();
        if (!tray_->waitForFinished(10000))
            tray_->kill();
    }
}

bool TestCtlWorkPrograms::startAgent(std::unique_ptr<SessionPeerProcess>& agent,
                                     const QString& id) {
    agent = std::make_unique<SessionPeerProcess>();
    agent->start(id, {"--role", "agent", "--url", server_.signalUrl().toString(), "--password",
                      "agent-secret"});
    return agent->waitOnline(kWaitMs);
}

void TestCtlWorkPrograms::init() {
    server_.controlPost("/test/ws/clear");
    server_.controlPost("/test/state",
                        {{"help_tickets", QJsonArray()}, {"invites", QJsonObject()}});
    a_ = std::make_unique<Ctl>();
    a_->name = "A";
    a_->user = "opa";
    a_->password = "pa";
    a_->ctrl = kCtrlA;
    b_ = std::make_unique<Ctl>();
    b_->name = "B";
    b_->user = "opb";
    b_->password = "pb";
    b_->ctrl = kCtrlB;
    QVERIFY(startCtl(*a_));
    QVERIFY(startCtl(*b_));
}

void TestCtlWorkPrograms::cleanup() {
    screenshot(QStringLiteral("end-%1").arg(QTest::currentTestFunction()));
    a_.reset();
    b_.reset();
    QTRY_VERIFY_WITH_TIMEOUT(
        server_.wsClient(kCtrlA).isEmpty() && server_.wsClient(kCtrlB).isEmpty(), kWaitMs);
}

bool TestCtlWorkPrograms::startCtl(Ctl& c) {
    QProcessEnvironment env = ProgramRun::desktopEnvironment();
    env.insert("HOME", c.home.path());
    env.insert("XDG_CONFIG_HOME", c.home.path() + QStringLiteral("/config"));
    const QString runtime = c.home.path() + QStringLiteral("/run");
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    env.insert("XDG_RUNTIME_DIR", runtime);
    if (!c.run.start(ProgramRun::Role::Controller, {}, env)) {
        qWarning("%s: not started", qPrintable(c.name));
        return false;
    }
    const QString win = window(c, kTitle);
    if (win.isEmpty()) {
        qWarning("%s: no window: %s", qPrintable(c.name), qPrintable(c.run.err()));
        return false;
    }
    // The two fields stand above the login button, the page's primary button:
    // clicked rather than trusted to have the focus, which a window that has
    // just been mapped may not have given yet.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const QRect login = primary(win, QStringLiteral("login-") + c.name);
        if (login.isNull())
            break;
        const int x = login.center().x();
        if (!screen_->click({x, login.center().y() - 114}) ||
            screen_->xdotool({"key", "ctrl+a"}).isNull() || !screen_->type(c.user) ||
            !screen_->click({x, login.center().y() - 71}) ||
            screen_->xdotool({"key", "ctrl+a"}).isNull() ||
            !screen_->type(c.password, QStringLiteral("Return"))) {
            qWarning("%s: no input: %s", qPrintable(c.name), qPrintable(screen_->error()));
            return false;
        }
        if (QTest::qWaitFor([&] { return !server_.wsClient(c.ctrl).isEmpty(); }, 20000))
            return true;
    }
    screenshot(QStringLiteral("login-failed-") + c.name);
    qWarning("%s: not online; log:\n%s", qPrintable(c.name), qPrintable(c.log().right(3000)));
    return false;
}

QJsonObject TestCtlWorkPrograms::restAs(const QString& user, const QString& path,
                                        const QJsonObject& body) {
    QString token;
    const QJsonObject owners =
        server_.controlGet("/test/state").value("bearer_accounts").toObject();
    for (auto it = owners.begin(); it != owners.end(); ++it) {
        if (it.value().toString() == user)
            token = it.key();  // the newest login's token comes last
    }
    QNetworkAccessManager nam;
    QNetworkRequest req(QUrl(server_.apiUrl() + path));
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(server_.caPath());
    req.setSslConfiguration(tls);
    req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    req.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    QNetworkReply* reply = nam.post(req, QJsonDocument(body).toJson(QJsonDocument::Compact));
    QSignalSpy done(reply, &QNetworkReply::finished);
    done.wait(kWaitMs);
    const QJsonObject out = QJsonDocument::fromJson(reply->readAll()).object();
    reply->deleteLater();
    return out;
}

void TestCtlWorkPrograms::approvalDeniedThenGranted() {
    // A asks; B is asked in a balloon and a dialog with a countdown; B denies.
    QVERIFY(quickConnect(*a_, kGuarded));
    QVERIFY(!window(*a_, QStringLiteral("^等待授权$")).isEmpty());
    QString ask = window(*b_, QStringLiteral("^远程授权申请$"));
    QVERIFY(!ask.isEmpty());
    screenshot(QStringLiteral("approval-asked"));
    QRect approve = primary(ask, QStringLiteral("approval-1"));
    QVERIFY(!approve.isNull());
    QVERIFY(screen_->click(leftOf(approve)));
    QTRY_VERIFY_WITH_TIMEOUT(b_->logged(QStringLiteral("ℹ 已拒绝 A 的远程申请")), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(a_->logged(QStringLiteral("ℹ 对方拒绝了授权")), kWaitMs);
    QVERIFY(gone(*a_, QStringLiteral("^等待授权$")));
    QVERIFY(callsFrom(kCtrlA).isEmpty());

    // Again; this time B grants it and A's call carries the grant.
    QVERIFY(quickConnect(*a_, kGuarded));
    ask = window(*b_, QStringLiteral("^远程授权申请$"));
    QVERIFY(!ask.isEmpty());
    approve = primary(ask, QStringLiteral("approval-2"));
    QVERIFY(screen_->click(approve.center()));
    QTRY_VERIFY_WITH_TIMEOUT(b_->logged(QStringLiteral("ℹ 已批准 A 的远程申请")), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(callsFrom(kCtrlA).size(), 1, kWaitMs);
    const QJsonObject call = callsFrom(kCtrlA).at(0);
    QCOMPARE(call.value("to").toString(), kGuarded);
    QVERIFY(call.value("grant").toString().startsWith(QStringLiteral("grant-authz-")));
    QVERIFY(
        !guarded_
             ->waitEvent("started",
                         [](const QJsonObject& e) { return e.value("peer").toString() == kCtrlA; })
             .isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(a_->logged(QStringLiteral("ℹ 会话进行中:")), kWaitMs);
    screenshot(QStringLiteral("approval-session"));
}

void TestCtlWorkPrograms::ticketClaimedByB() {
    server_.controlPost("/test/tickets", {{"id", 77},
                                          {"cafe_name", "一号店"},
                                          {"device_name", "前台"},
                                          {"device_sig_id", kOpen},
                                          {"fault_type", "黑屏"}});
    const QString popA = window(*a_, QStringLiteral("^新的求助$"));
    const QString popB = window(*b_, QStringLiteral("^新的求助$"));
    QVERIFY(!popA.isEmpty() && !popB.isEmpty());
    screenshot(QStringLiteral("ticket-popups"));
    const QRect now = primary(popB, QStringLiteral("ticket-popup"));
    QVERIFY(!now.isNull());
    QVERIFY(screen_->click(now.center()));
    QTRY_COMPARE_WITH_TIMEOUT(callsFrom(kCtrlB).size(), 1, kWaitMs);
    const QJsonObject call = callsFrom(kCtrlB).at(0);
    QCOMPARE(call.value("to").toString(), kOpen);
    QVERIFY(call.value("ticket_id").isDouble());
    QCOMPARE(call.value("ticket_id").toInteger(), 77);
    QVERIFY(call.value("grant").toString().startsWith(QStringLiteral("grant-ticket-")));
    QVERIFY(
        !open_
             ->waitEvent("started",
                         [](const QJsonObject& e) { return e.value("peer").toString() == kCtrlB; })
             .isEmpty());
    // A's pop-up, left alone, goes by itself and claims nothing.
    QVERIFY(gone(*a_, QStringLiteral("^新的求助$")));
    QVERIFY(callsFrom(kCtrlA).isEmpty());
    QCOMPARE(server_.controlGet("/test/state")
                 .value("help_tickets")
                 .toArray()
                 .at(0)
                 .toObject()
                 .value("handler_name"),
             QJsonValue("B"));
}

void TestCtlWorkPrograms::invitationsAcceptedDeclinedAndByCode() {
    QVERIFY(quickConnect(*a_, kOpen));
    // A is the agent's first controller, or joins one that an earlier case left.
    QVERIFY(open_->waitFor(
        [&] {
            for (const QJsonObject& e : open_->eventsNamed("started")) {
                if (e.value("peer").toString() == kCtrlA)
                    return true;
            }
            return open_->logged(QStringLiteral("👥 %1 附加为第").arg(kCtrlA));
        },
        kWaitMs));
    const QJsonObject invite{
        {"device_id", kOpen}, {"mode", "control"}, {"account_ids", QJsonArray{2}}};
    // Pushed to B, who accepts and joins as a second controller.
    QCOMPARE(restAs("opa", "/api/v1/ctrl/invites", invite).value("sent").toArray().size(), 1);
    QString pop = window(*b_, QStringLiteral("^协助邀请$"));
    QVERIFY(!pop.isEmpty());
    screenshot(QStringLiteral("invitation"));
    QRect accept = primary(pop, QStringLiteral("invite-1"));
    QVERIFY(screen_->click(accept.center()));
    QTRY_COMPARE_WITH_TIMEOUT(callsFrom(kCtrlB).size(), 1, kWaitMs);
    QVERIFY(callsFrom(kCtrlB).at(0).value("grant").toString().startsWith("grant-invite-"));
    // B's session is up beside A's (the agent may still hold B's entry of an
    // earlier case, which the new call replaces).
    QTRY_VERIFY_WITH_TIMEOUT(b_->logged(QStringLiteral("ℹ 会话进行中:")), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(a_->logged(QStringLiteral("🤝 B 接受了协助邀请")), kWaitMs);

    // Pushed again; B declines.
    QCOMPARE(restAs("opa", "/api/v1/ctrl/invites", invite).value("sent").toArray().size(), 1);
    pop = window(*b_, QStringLiteral("^协助邀请$"));
    QVERIFY(!pop.isEmpty());
    accept = primary(pop, QStringLiteral("invite-2"));
    QVERIFY(screen_->click(leftOf(accept)));
    QTRY_VERIFY_WITH_TIMEOUT(a_->logged(QStringLiteral("🤝 B 拒绝了协助邀请")), kWaitMs);
    QCOMPARE(callsFrom(kCtrlB).size(), 1);

    // Nobody ticked: a code, which B types into quick connect.
    const QString code =
        restAs("opa", "/api/v1/ctrl/invites",
               {{"device_id", kOpen}, {"mode", "view"}, {"account_ids", QJsonArray()}})
            .value("code")
            .toString();
    QCOMPARE(code.size(), 6);
    QVERIFY(quickConnect(*b_, code));
    QTRY_COMPARE_WITH_TIMEOUT(callsFrom(kCtrlB).size(), 2, kWaitMs);
    QCOMPARE(callsFrom(kCtrlB).at(1).value("mode").toString(), QStringLiteral("view"));
    QTRY_VERIFY_WITH_TIMEOUT(
        b_->logged(QStringLiteral("🤝 接受 A 的邀请,协助 前台(仅查看)")), kWaitMs);
}

VEXORA_TEST_DESKTOP_MAIN(TestCtlWorkPrograms)
#include "tst_CtlWorkPrograms.moc"
