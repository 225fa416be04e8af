// Two real agent programs with one agent.ini, as on café computers installed
// from one disk image, against the test server on a private X desktop: they
// take the id from each other only a few times a minute, and both windows say
// why. A third agent with an enrolment of its own is the control.
#include "tests/agent/AgentDesk.h"
#include "tests/app/ProgramRun.h"
#include "tests/support/DesktopFixture.h"
#include "tests/support/TestServerFixture.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

using namespace vexora::test;

namespace {

constexpr int kWaitMs = 60000;
// The span of the acceptance rule: fewer than kMostReplacements in it.
constexpr int kSpanMs = 60000;
constexpr int kMostReplacements = 5;
const QString kTitle = QStringLiteral("Vexora企业版被控端");
const QString kToken = QStringLiteral("dt-shared-secret-0042");
const QString kControlToken = QStringLiteral("dt-control-secret-0043");
const QString kToldLine = QStringLiteral("已在另一处连接 (同一份注册信息)");
// The background of the main page's notice, and nowhere else on that page.
const QRgb kNoticeGround = qRgb(0xFE, 0xF2, 0xF2);

QString run(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    p.waitForFinished(30000);
    return QString::fromUtf8(p.readAllStandardOutput());
}

// The agent's main window (460 pixels wide) among the windows of `pid`.
QString mainWindow(qint64 pid) {
    const QStringList ids = run("xdotool", {"search", "--all", "--onlyvisible", "--pid",
                                            QString::number(pid), "--name", kTitle})
                                .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString& id : ids) {
        if (run("xdotool", {"getwindowgeometry", id}).contains(QLatin1String("Geometry: 460x")))
            return id;
    }
    return {};
}

// Pixels of the notice's background in the window as the X server shows it.
int noticePixels(const QString& windowId) {
    const QImage image = QGuiApplication::primaryScreen()
                             ->grabWindow(WId(windowId.toULongLong()))
                             .toImage()
                             .convertToFormat(QImage::Format_RGB32);
    int n = 0;
    for (int y = 0; y < image.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x)
            n += qRgb(qRed(line[x]), qGreen(line[x]), qBlue(line[x])) == kNoticeGround;
    }
    return n;
}

}  // namespace

class TestAgentSharedId : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void oneEnrolmentOnTwoComputers();

private:
    // A computer of its own: a config folder holding agent.ini with `id`.
    QString computer(const QString& name, const QString& id, const QString& token);
    bool startAgent(ProgramRun& agent, const QString& configHome);
    int replacements();
    static int toldTimes(const QString& configHome);

    TestServerFixture server_;
    QTemporaryDir homes_;
};

void TestAgentSharedId::initTestCase() {
    QVERIFY2(!ProgramRun::path(ProgramRun::Role::Agent).isEmpty(), "VEXORA_AGENT_PROGRAM unset");
    QVERIFY(homes_.isValid());
    QJsonObject seed = AgentDesk::seed();
    seed.insert("devices", QJsonObject{{AgentDesk::kDeviceId, kToken},
                                       {AgentDesk::kEmptyPwDeviceId, kControlToken}});
    QVERIFY2(server_.start(seed), qPrintable(server_.error()));
    server_.trustCa({{"api", server_.apiUrl()}});
}

QString TestAgentSharedId::computer(const QString& name, const QString& id, const QString& token) {
    const QString home = homes_.filePath(name);
    const QString data = home + QStringLiteral("/VexoraNetBar");
    QDir().mkpath(data);
    QFile::setPermissions(data, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QSettings ini(data + QStringLiteral("/agent.ini"), QSettings::IniFormat);
    ini.setValue("Agent/DeviceId", id);
    ini.setValue("Agent/DeviceToken", token);
    ini.setValue("Agent/FixedPassword", AgentDesk::kPassword);
    ini.setValue("Agent/CafeName", "一号店");
    ini.setValue("Agent/WsUrl", server_.signalUrl().toString());
    ini.sync();
    return home;
}

bool TestAgentSharedId::startAgent(ProgramRun& agent, const QString& configHome) {
    QProcessEnvironment env = ProgramRun::desktopEnvironment();
    env.insert("XDG_CONFIG_HOME", configHome);
    return agent.start(ProgramRun::Role::Agent, {}, env);
}

// The server closes the connection it replaces with code 1008; nothing else
// in this test is closed that way.
int TestAgentSharedId::replacements() {
    int n = 0;
    for (const QJsonValue& v : server_.controlGet("/test/ws/closes").value("closes").toArray())
        n += v.toObject().value("code").toInt() == 1008;
    return n;
}

int TestAgentSharedId::toldTimes(const QString& configHome) {
    return QString::fromUtf8(
               AgentDesk::readFile(configHome + QStringLiteral("/VexoraNetBar/agent.log")))
        .count(kToldLine);
}

void TestAgentSharedId::oneEnrolmentOnTwoComputers() {
    const QString first = computer("first", AgentDesk::kDeviceId, kToken);
    const QString second = computer("second", AgentDesk::kDeviceId, kToken);
    const QString control = computer("control", AgentDesk::kEmptyPwDeviceId, kControlToken);
    server_.controlPost("/test/ws/clear");

    ProgramRun a, c;
    QVERIFY(startAgent(a, first));
    QVERIFY(startAgent(c, control));
    QVERIFY(QTest::qWaitFor([&] { return server_.wsHellos(AgentDesk::kDeviceId) == 1; }, kWaitMs));
    QVERIFY(QTest::qWaitFor([&] { return server_.wsHellos(AgentDesk::kEmptyPwDeviceId) == 1; },
                            kWaitMs));

    ProgramRun b;
    QVERIFY(startAgent(b, second));
    QElapsedTimer span;
    span.start();
    // The second computer's hello takes the id: the first is told at once.
    QVERIFY(QTest::qWaitFor([&] { return replacements() >= 1; }, kWaitMs));
    QTest::qWait(int(qMax<qint64>(0, kSpanMs - span.elapsed())));
    const int replaced = replacements();
    const int helloCount = server_.wsHellos(AgentDesk::kDeviceId);
    qInfo("replacements in %d s: %d; hellos with the shared id: %d", kSpanMs / 1000, replaced,
          helloCount);
    QVERIFY2(replaced < kMostReplacements, qPrintable(QString::number(replaced)));
    // Each computer came back at least once and was told each time.
    QVERIFY(replaced >= 2);
    QVERIFY(toldTimes(first) >= 1);
    QVERIFY(toldTimes(second) >= 1);
    QVERIFY(a.running());
    QVERIFY(b.running());

    // The control said hello once and stayed.
    QCOMPARE(server_.wsHellos(AgentDesk::kEmptyPwDeviceId), 1);
    QVERIFY(!server_.wsClient(AgentDesk::kEmptyPwDeviceId).isEmpty());
    QCOMPARE(toldTimes(control), 0);

    // Side by side, so that no window hides another's notice.
    const QList<QPair<ProgramRun*, int>> placed{{&a, 20}, {&b, 540}, {&c, 1060}};
    QStringList windows;
    for (const auto& [agent, x] : placed) {
        QString id;
        QVERIFY(
            QTest::qWaitFor([&] { return !(id = mainWindow(agent->pid())).isEmpty(); }, kWaitMs));
        QVERIFY(DesktopFixture::xdotool({"windowmove", "--sync", id, QString::number(x), "40"}));
        windows << id;
    }
    QTest::qWait(500);
    DesktopFixture::screenshot("shared-id-first-second-control");
    QVERIFY2(noticePixels(windows.at(0)) > 5000, "the first computer's window says nothing");
    QVERIFY2(noticePixels(windows.at(1)) > 5000, "the second computer's window says nothing");
    QCOMPARE(noticePixels(windows.at(2)), 0);
}

VEXORA_TEST_DESKTOP_MAIN(TestAgentSharedId)
#include "tst_AgentSharedId.moc"
