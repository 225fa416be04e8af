/*
 * Sets up and drives the desk for tests that run two controller programs against one test server.
 * start() brings up the server seeded with two operator accounts, opens the DemoScreen on this
 * process's display, starts the tray and then both agents, and must come first because every X
 * helper dereferences the screen it creates. Each controller runs in a temporary HOME of its own
 * and is found, raised and typed into from outside through xdotool, with its primary button
 * located by colour in a screenshot of the whole screen. Whether a login worked, or a program has
 * gone, is judged only by whether the server holds a signalling client for its controller id. The
 * remaining helpers read back what the server recorded and post REST requests as a logged-in
 * operator.
 */
#include "tests/controller/WorkProgramsDesk.h"
#include "tests/session/fixtures/SignalPeer.h"
#include "tests/support/DesktopFixture.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QScreen>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTest>

namespace vexora::test {

// Anchored at both ends, so windows() accepts only this exact title and not a longer one that
// contains it.
const QString WorkProgramsDesk::kTitle = QStringLiteral("^Vexora企业版控制端$");
const QString WorkProgramsDesk::kGuarded = QStringLiteral("123456789");
const QString WorkProgramsDesk::kOpen = QStringLiteral("223456789");
const QString WorkProgramsDesk::kCtrlA = QStringLiteral("C0000000A");
const QString WorkProgramsDesk::kCtrlB = QStringLiteral("C0000000B");

namespace {

// One entry of the seed's account list; `ctrl` and `token` give the account its controller
// identity and controller token.
QJsonObject account(const char* user, const char* password, const char* name, int id,
                    const QString& ctrl, const char* token) {
    return {{"username", user}, {"password", password}, {"name", name},
            {"id", id},         {"ctrl_id", ctrl},      {"ctrl_token", token}};
}

// Only kOpen has a connect intent, approved and bound to the one listed grant; kGuarded has device
// info naming "opb" as approver and no intent at all.
QJsonObject seed() {
    using D = WorkProgramsDesk;
    const QJsonArray accounts{account("opa", "pa", "A", 1, D::kCtrlA, "ta"),
                              account("opb", "pb", "B", 2, D::kCtrlB, "tb")};
    return {
        {"accounts", accounts},
        {"grants", QJsonArray{"grant-open"}},
        {"connect_intents",
         QJsonObject{{D::kOpen, QJsonObject{{"status", "approved"}, {"grant", "grant-open"}}}}},
        {"device_info",
         QJsonObject{
             {D::kGuarded,
              QJsonObject{{"approver", "opb"}, {"cafe_name", "一号店"}, {"device_name", "收银台"}}},
             {D::kOpen, QJsonObject{{"cafe_name", "一号店"}, {"device_name", "前台"}}}}}};
}

}  // namespace

// Lies under the config directory that login() sets as XDG_CONFIG_HOME, home/config.
QString CtlProgram::logPath() const {
    return home.path() + QStringLiteral("/config/VexoraNetBar/ctl.log");
}

// Empty when the file cannot be opened, for example before the program has written it, so logged()
// is then false.
QString CtlProgram::log() const {
    QFile f(logPath());
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

WorkProgramsDesk::~WorkProgramsDesk() {
    stop();
}

// Returns false at the first part that fails and leaves the parts already started running; the
// destructor's stop() ends them.
bool WorkProgramsDesk::start() {
    if (ProgramRun::path(ProgramRun::Role::Controller).isEmpty()) {
        qWarning("VEXORA_CTL_PROGRAM unset");
        return false;
    }
    if (!server_.start(seed())) {
        qWarning("%s", qPrintable(server_.error()));
        return false;
    }
    server_.trustCa({{"api", server_.apiUrl()}, {"signal", server_.signalUrl().toString()}});
    // Sends PulseAudio clients to a socket path that does not exist.
    qputenv("PULSE_SERVER", "unix:/nonexistent/vexora-test-pulse");
    // Created only here: windows(), primary(), quickConnect() and balloons() dereference screen_,
    // so they need start() to have got at least this far.
    screen_ = std::make_unique<DemoScreen>(qEnvironmentVariable("DISPLAY"), scratch_.path());
    if (!tray_.start()) {
        qWarning("%s", qPrintable(tray_.error()));
        return false;
    }
    // Short-circuits: the open agent is not started when the guarded one never comes online.
    return startAgent(guarded_, kGuarded) && startAgent(open_, kOpen);
}

// Only the agents and the tray are ended here; the server stays up until the desk itself is
// destroyed.
void WorkProgramsDesk::stop() {
    guarded_.reset();
    open_.reset();
    tray_.stop();
}

// The agent is stored before waiting, so one that never comes online is still held and ended by
// stop(); the result is whether the server saw it within kWaitMs.
bool WorkProgramsDesk::startAgent(std::unique_ptr<SessionPeerProcess>& agent, const QString& id) {
    agent = std::make_unique<SessionPeerProcess>();
    agent->start(id, {"--role", "agent", "--url", server_.signalUrl().toString(), "--password",
                      "agent-secret"});
    return agent->waitOnline(server_, kWaitMs);
}

// Clearing the request log as well makes later requestsTo() and callsFrom() results cover only the
// case that follows.
void WorkProgramsDesk::clearWork() {
    server_.controlPost("/test/ws/clear");
    server_.controlPost("/test/requests/clear");
    server_.controlPost(
        "/test/state",
        {{"help_tickets", QJsonArray()}, {"invites", QJsonObject()}, {"authz", QJsonObject()}});
}

// Any name other than "A" gets B's account. On a failed login the program and its HOME are dropped
// and null is returned.
std::unique_ptr<CtlProgram> WorkProgramsDesk::startCtl(const QString& name,
                                                       const QProcessEnvironment& extraEnv) {
    auto c = std::make_unique<CtlProgram>();
    c->extraEnv = extraEnv;
    const bool a = name == QLatin1String("A");
    c->name = name;
    c->user = a ? QStringLiteral("opa") : QStringLiteral("opb");
    c->password = a ? QStringLiteral("pa") : QStringLiteral("pb");
    c->ctrl = a ? kCtrlA : kCtrlB;
    return login(*c) ? std::move(c) : nullptr;
}

bool WorkProgramsDesk::startPair(std::unique_ptr<CtlProgram>& a, std::unique_ptr<CtlProgram>& b) {
    clearWork();
    a = startCtl(QStringLiteral("A"));
    // B is started only when A came up, so on failure `a` may still hold A while `b` is null.
    b = a ? startCtl(QStringLiteral("B")) : nullptr;
    return a && b;
}

bool WorkProgramsDesk::endPair(std::unique_ptr<CtlProgram>& a, std::unique_ptr<CtlProgram>& b) {
    // Taken before the programs are dropped, so the picture shows the state the case ended in.
    DesktopFixture::screenshot(QStringLiteral("end-%1").arg(QTest::currentTestFunction()));
    a.reset();
    b.reset();
    return QTest::qWaitFor(
        [&] { return server_.wsClient(kCtrlA).isEmpty() && server_.wsClient(kCtrlB).isEmpty(); },
        kWaitMs);
}

// The environment points HOME, configuration and runtime files into the program's temporary HOME,
// keeping the two programs' settings and logs apart.
bool WorkProgramsDesk::login(CtlProgram& c) {
    QProcessEnvironment env = ProgramRun::desktopEnvironment();
    env.insert("HOME", c.home.path());
    env.insert("XDG_CONFIG_HOME", c.home.path() + QStringLiteral("/config"));
    const QString runtime = c.home.path() + QStringLiteral("/run");
    QDir().mkpath(runtime);
    // Owner-only access, as the XDG base directory rules require of a runtime directory.
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    env.insert("XDG_RUNTIME_DIR", runtime);
    // Inserted last, so extraEnv overrides any variable set above.
    env.insert(c.extraEnv);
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
        // Looked up again on each attempt, which also raises the window once more; a window with
        // no accent button ends the attempts at once.
        const QRect login = primary(win, QStringLiteral("login-") + c.name);
        if (login.isNull())
            break;
        const int x = login.center().x();
        // The user field is clicked 114 pixels and the password field 71 pixels above the button's
        // centre; with the centre at y 600 these are y 486 and 529. ctrl+a before typing makes the
        // new text replace whatever the field held.
        if (!screen_->click({x, login.center().y() - 114}) ||
            screen_->xdotool({"key", "ctrl+a"}).isNull() || !screen_->type(c.user) ||
            !screen_->click({x, login.center().y() - 71}) ||
            screen_->xdotool({"key", "ctrl+a"}).isNull() ||
            !screen_->type(c.password, QStringLiteral("Return"))) {
            qWarning("%s: no input: %s", qPrintable(c.name), qPrintable(screen_->error()));
            return false;
        }
        // Up to three attempts, each waiting 20 s for the server to show a signalling client for
        // this controller id.
        if (QTest::qWaitFor([&] { return !server_.wsClient(c.ctrl).isEmpty(); }, 20000))
            return true;
    }
    // Only the last 3000 characters of the log, so a long log does not flood the test output.
    qWarning("%s: not online; log:\n%s", qPrintable(c.name), qPrintable(c.log().right(3000)));
    return false;
}

// xdotool joins its search conditions by "or" unless told "--all".
QStringList WorkProgramsDesk::windows(const CtlProgram& c, const QString& pattern) {
    QStringList found;
    const QString out = screen_->xdotool(
        {"search", "--all", "--onlyvisible", "--pid", QString::number(c.run.pid()), "--name", "."});
    const QRegularExpression title(pattern);
    for (const QString& id : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        // Trimmed because xdotool ends the name with a newline, which would break a pattern
        // anchored with $.
        if (title.match(screen_->xdotool({"getwindowname", id}).trimmed()).hasMatch())
            found.append(id);
    }
    return found;
}

// Polls findWindow() until it yields an id; the lambda keeps the last result, so the return is
// empty when `ms` passes without a match.
QString WorkProgramsDesk::window(const CtlProgram& c, const QString& pattern, int ms) {
    QString id;
    (void)QTest::qWaitFor([&] { return !(id = findWindow(c, pattern)).isEmpty(); }, ms);
    return id;
}

// True once no matching window remains within `ms`; false when one is still there.
bool WorkProgramsDesk::gone(const CtlProgram& c, const QString& pattern, int ms) {
    return QTest::qWaitFor([&] { return findWindow(c, pattern).isEmpty(); }, ms);
}

// The rect is in screen coordinates: the whole root window is grabbed and searched only within the
// window's geometry. A failed activation gives a null rect without searching.
QRect WorkProgramsDesk::primary(const QString& win, const QString& shot) {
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
    // The last screenshot searched is kept for diagnosis only when a screenshot directory is
    // configured.
    if (r.isNull() && !qEnvironmentVariableIsEmpty("VEXORA_SCREENSHOT_DIR"))
        image.save(qEnvironmentVariable("VEXORA_SCREENSHOT_DIR") + "/no-button-" + shot + ".png");
    if (r.isNull())
        qWarning("no primary button in window %s at %d,%d %dx%d", qPrintable(win),
                 screen_->geometry(win).x(), screen_->geometry(win).y(),
                 screen_->geometry(win).width(), screen_->geometry(win).height());
    return r;
}

// The first block of the accent colour at least 24 pixels wide and 12 high
// inside `within`: a filled primary button, not a tab's underline.
QRect WorkProgramsDesk::accentButton(const QImage& shot, const QRect& within) {
    const QRect area = within.intersected(shot.rect());
    const auto accent = [&shot](int x, int y) {
        // #6366F1 and its hover and focus shades.
        const QColor c = shot.pixelColor(x, y);
        return c.red() >= 0x48 && c.red() <= 0x88 && c.green() >= 0x40 && c.green() <= 0x8c &&
               c.blue() >= 0xd8;
    };
    // Pixels outside the image count as not light, so a block touching the screen edge is never
    // taken for a button.
    const auto light = [&shot](int x, int y) {
        if (!shot.rect().contains(x, y))
            return false;
        const QColor c = shot.pixelColor(x, y);
        return c.red() > 190 && c.green() > 190 && c.blue() > 190;
    };
    // True when at least 40% of the row between x0 and x1 is accent; for a 30-pixel run that is 12
    // pixels (120 >= 120). Rows where the label's text breaks the fill still count toward the
    // height.
    const auto share = [&](int y, int x0, int x1) {
        int n = 0;
        for (int x = x0; x <= x1; ++x)
            n += accent(x, y) ? 1 : 0;
        return n * 10 >= (x1 - x0 + 1) * 4;
    };
    for (int y = area.top(); y <= area.bottom(); ++y) {
        int run = 0;
        // x runs one past the right edge so that a run reaching the edge is still closed and
        // tested.
        for (int x = area.left(); x <= area.right() + 1; ++x) {
            if (x <= area.right() && accent(x, y)) {
                ++run;
                continue;
            }
            if (run >= 24) {
                // The run ended at x - 1, so it spans x - run to x - 1; its height is the number
                // of rows from y down that keep the accent share.
                const int x0 = x - run, x1 = x - 1;
                int h = 0;
                while (y + h <= area.bottom() && share(y + h, x0, x1))
                    ++h;
                // A button stands on a light page; a gradient does not.
                if (h >= 12 && light(x0 - 3, y + h / 2) && light(x1 + 3, y + h / 2))
                    return QRect(x0, y, x1 - x0 + 1, h);
            }
            // Any pixel that is not accent, whether or not a run was tested, starts the count
            // again.
            run = 0;
        }
    }
    return {};
}

// Clicks halfway between the window's left edge and the button's left edge on the button's row,
// then replaces that field's text with `text` and presses Return.
bool WorkProgramsDesk::quickConnect(CtlProgram& c, const QString& text) {
    const QString win = window(c, kTitle);
    const QRect button = primary(win, QStringLiteral("quick-") + c.name);
    if (button.isNull())
        return false;
    const QRect w = screen_->geometry(win);
    return screen_->click({(w.left() + button.left()) / 2, button.center().y()}) &&
           !screen_->xdotool({"key", "ctrl+a"}).isNull() && screen_->type(text, "Return");
}

// An empty class pattern matches every window, so all visible windows of the process are listed;
// xprop then keeps those typed as tool tips. A window whose xprop does not finish within 10 s is
// left out.
QStringList WorkProgramsDesk::balloons(const CtlProgram& c) {
    const QString out = screen_->xdotool(
        {"search", "--all", "--onlyvisible", "--pid", QString::number(c.run.pid()), "--class", ""});
    QStringList found;
    for (const QString& id : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        QProcess xprop;
        xprop.start("xprop", {"-display", screen_->display(), "-id", id, "_NET_WM_WINDOW_TYPE"});
        if (xprop.waitForFinished(10000) &&
            xprop.readAllStandardOutput().contains("_NET_WM_WINDOW_TYPE_TOOLTIP"))
            found.append(id);
    }
    return found;
}

QList<QJsonObject> WorkProgramsDesk::callsFrom(const QString& ctrl) {
    return serverPayloads(server_, ctrl, QStringLiteral("call"));
}

// The token is the Authorization header with its 7-character "Bearer " prefix cut off; the server
// state's bearer_accounts maps each token to the account it was issued to.
QList<QJsonObject> WorkProgramsDesk::requestsTo(const QString& prefix, const QString& user) {
    const QJsonObject owners =
        server_.controlGet("/test/state").value("bearer_accounts").toObject();
    QList<QJsonObject> out;
    for (const QJsonValue& v : server_.requests()) {
        const QJsonObject r = v.toObject();
        const QString token =
            r.value("headers").toObject().value("authorization").toString().mid(7);
        if (r.value("path").toString().startsWith(prefix) &&
            (user.isEmpty() || owners.value(token).toString() == user))
            out.append(r);
    }
    return out;
}

QJsonObject WorkProgramsDesk::restAs(const QString& user, const QString& path,
                                     const QJsonObject& body) {
    // Taken from the last entry in the iteration order of `owners` whose account is `user`.
    QString token;
    const QJsonObject owners =
        server_.controlGet("/test/state").value("bearer_accounts").toObject();
    for (auto it = owners.begin(); it != owners.end(); ++it) {
        if (it.value().toString() == user)
            token = it.key();  // the newest login's token comes last
    }
    QNetworkAccessManager nam;
    QNetworkRequest req(QUrl(server_.apiUrl() + path));
    // The server's CA is added to a copy of the default configuration, for this request only.
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(server_.caPath());
    req.setSslConfiguration(tls);
    req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    req.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    QNetworkReply* reply = nam.post(req, QJsonDocument(body).toJson(QJsonDocument::Compact));
    QSignalSpy done(reply, &QNetworkReply::finished);
    // The spy runs an event loop for up to kWaitMs; the reply is then read whether it finished or
    // not, and a body that is missing or not a JSON object yields an empty object.
    done.wait(kWaitMs);
    const QJsonObject out = QJsonDocument::fromJson(reply->readAll()).object();
    reply->deleteLater();
    return out;
}

}  // namespace vexora::test
