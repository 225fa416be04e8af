// The self-test run of both programs, driven as a user runs it: a console
// process without any display, its standard output compared line by line.
#include "media/codec/LibraryResolver.h"
#include "tests/app/ProgramRun.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"
#include "tests/support/TestServerFixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

using namespace vexora::test;
using Role = ProgramRun::Role;

// Registers Role with the meta-type system so that data rows can carry it through
// QTest::addColumn<Role> and QFETCH.
Q_DECLARE_METATYPE(ProgramRun::Role)

namespace {

// The single line that stands in for both codec lines when the library cannot be loaded;
// passingLines appends it when withCodec is false.
const QString kCodecSkip = QStringLiteral("[SKIP] OpenH264 未安装(apt install libopenh264-7)");

// Everything a passing self-test prints up to the optional network check. The
// encoded size depends on the codec library's version: "N" stands for it.
QStringList passingLines(Role role, const QString& dataDir, const QString& rest,
                         const QString& signal, const QString& codeLine, bool withCodec = true) {
    // Order matters because outputs are compared line by line: the data-directory line sits at
    // index 2 (read by failedDataDirectory) and codeLine at index 4 (read by deploymentCodeLine).
    QStringList lines{
        QStringLiteral("Vexora远程控制·企业版 %1 v1.5.15 自检")
            .arg(role == Role::Controller ? QStringLiteral("控制端") : QStringLiteral("被控端")),
        QStringLiteral("[ OK ] 版本号 1.5.15"),
        QStringLiteral("[ OK ] 数据目录 — ") + dataDir,
        QStringLiteral("       REST=%1  信令=%2").arg(rest, signal),
        codeLine,
        QStringLiteral("[ OK ] 部署码规范化(大写去空格)"),
        QStringLiteral("[ OK ] SEI 帧序号往返"),
        QStringLiteral("[ OK ] SEI 回显时间戳往返"),
        QStringLiteral("[ OK ] IDR 检测"),
        QStringLiteral("[ OK ] P 帧非 IDR"),
        QStringLiteral("[ OK ] 二维码编码 — 37×37"),
    };
    if (withCodec) {
        // The literal "N" matches what outputLines writes in place of the real byte count.
        lines << QStringLiteral("[ OK ] OpenH264 编码 — N 字节 key=1")
              << QStringLiteral("[ OK ] 带 SEI 的帧可解码 — 320×240");
    } else {
        lines << kCodecSkip;
    }
    return lines;
}

// Makes real output comparable with passingLines: the byte count after the encode label becomes
// "N", then the text is split on newlines. Example: "a\nb\n" splits to ["a","b",""] and the
// trailing empty entry is dropped, giving ["a","b"].
QStringList outputLines(const QString& out) {
    QString text = out;
    text.replace(QRegularExpression(QStringLiteral("(OpenH264 编码 — )\\d+ 字节")),
                 QStringLiteral("\\1N 字节"));
    QStringList lines = text.split(QLatin1Char('\n'));
    // split never returns an empty list, and only one trailing empty entry goes. Empty output
    // therefore yields an empty list, while a blank line in the middle stays.
    if (lines.value(lines.size() - 1).isEmpty())
        lines.removeLast();
    return lines;
}

QProcessEnvironment consoleEnvironment() {
    // With the X platform asked for and no display, any GUI object would end the run.
    QProcessEnvironment env = ProgramRun::desktopEnvironment();
    // Only DISPLAY goes; the rest of the desktop environment, including the X platform choice,
    // stays as it is.
    env.remove(QStringLiteral("DISPLAY"));
    return env;
}

QString dataDirOf(const TestEnv& env) {
    // failedDataDirectory builds the same "/VexoraNetBar" suffix under its blocked path, so both
    // expectations follow one layout.
    return env.configHome() + QStringLiteral("/VexoraNetBar");
}

}  // namespace

class SelfTestRun : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void passesWithoutDisplay_data();
    void passesWithoutDisplay();
    void failedDataDirectory();
    void deploymentCodeLine_data();
    void deploymentCodeLine();
    void withoutOpenH264SkipsCodecChecks();
    void networkCheck_data();
    void networkCheck();
    void networkCheckServerNeverAnswers();
};

void SelfTestRun::initTestCase() {
    // Both program paths must exist before any case runs.
    QVERIFY(QFileInfo::exists(ProgramRun::path(Role::Controller)));
    QVERIFY(QFileInfo::exists(ProgramRun::path(Role::Agent)));
}

void SelfTestRun::passesWithoutDisplay_data() {
    QTest::addColumn<Role>("role");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("rest");
    QTest::addColumn<QString>("signal");

    // Defaults the self-test reports when neither --api nor --server is given.
    const QString rest = QStringLiteral("https://netbar.vexora.example");
    const QString signal = QStringLiteral("wss://netbar.vexora.example/ws");
    QTest::newRow("controller") << Role::Controller << QStringList{"--selftest"} << rest << signal;
    QTest::newRow("agent") << Role::Agent << QStringList{"--selftest"} << rest << signal;
    // The API comes as a separate value, the server in "--server=" form, and --selftest is not
    // first; the expected REST and signal lines take these values.
    QTest::newRow("among other arguments")
        << Role::Controller
        << QStringList{"--minimized", "--api", "https://a.example:8443", "--selftest",
                       "--server=wss://s.example/ws"}
        << "https://a.example:8443"
        << "wss://s.example/ws";
    // A repeated flag still gives one ordinary passing run.
    QTest::newRow("given twice") << Role::Agent << QStringList{"--selftest", "--selftest"} << rest
                                 << signal;
}

void SelfTestRun::passesWithoutDisplay() {
    QFETCH(Role, role);
    QFETCH(QStringList, args);
    QFETCH(QString, rest);
    QFETCH(QString, signal);
    // env supplies the config home whose VexoraNetBar folder is named in the expected output and
    // checked for files afterwards.
    TestEnv env;
    ProgramRun run;
    QVERIFY(run.start(role, args, consoleEnvironment()));
    QVERIFY(run.finish());
    QVERIFY2(run.exitedNormally(), qPrintable(run.err()));
    QStringList expected =
        passingLines(role, dataDirOf(env), rest, signal, QStringLiteral("       部署码=(无) "));
    expected << QStringLiteral("自检通过(0 项失败)");
    QCOMPARE(outputLines(run.out()), expected);
    QCOMPARE(run.exitCode(), 0);
    // A console run: no log and no instance lock.
    QCOMPARE(QDir(dataDirOf(env)).entryList(QDir::Files | QDir::Hidden), QStringList());
}

void SelfTestRun::failedDataDirectory() {
    TestEnv env;
    QProcessEnvironment penv = consoleEnvironment();
    const QString blocked = env.root() + QStringLiteral("/plain-file");
    QFile file(blocked);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    penv.insert(QStringLiteral("XDG_CONFIG_HOME"), blocked);
    ProgramRun run;
    QVERIFY(run.start(Role::Controller, {"--selftest"}, penv));
    QVERIFY(run.finish());
    const QStringList lines = outputLines(run.out());
    QCOMPARE(lines.value(2),
             QStringLiteral("[FAIL] 数据目录 — ") + blocked + QStringLiteral("/VexoraNetBar"));
    // Exactly one FAIL line: the failed data folder must not make any later check fail too, and
    // the exit code is 1.
    QCOMPARE(lines.filter(QStringLiteral("FAIL")).size(), 1);
    QCOMPARE(lines.value(lines.size() - 1), QStringLiteral("自检未通过(1 项失败)"));
    QVERIFY(run.exitedNormally());
    QCOMPARE(run.exitCode(), 1);
}

void SelfTestRun::deploymentCodeLine_data() {
    QTest::addColumn<QString>("cafeJson");
    QTest::addColumn<QString>("appImageName");
    QTest::addColumn<QString>("expectedLine");  // "%1": the temporary folder

    // The token " kt rm40 96zp " is uppercased and stripped of spaces to give KTRM4096ZP, followed
    // by the cafe.json path inside the temporary folder.
    QTest::newRow("cafe.json beside the AppImage") << R"({"cafe_token": " kt rm40 96zp "})"
                                                   << "Vexora.AppImage"
                                                   << "       部署码=KTRM4096ZP %1/cafe.json";
    // No cafe.json is written here; the code comes from the AppImage name, "ab12cd34ef" becomes
    // AB12CD34EF, and the line ends with the file name.
    QTest::newRow("code in the AppImage's name")
        << ""
        << "Vexora-VX-ab12cd34ef.AppImage"
        << "       部署码=AB12CD34EF 文件名 Vexora-VX-ab12cd34ef.AppImage";
}

void SelfTestRun::deploymentCodeLine() {
    QFETCH(QString, cafeJson);
    QFETCH(QString, appImageName);
    QFETCH(QString, expectedLine);
    TestEnv env;
    QTemporaryDir dir;
    // The QFile closes when this block ends, so the JSON is on disk before the agent starts.
    // APPIMAGE only names a path in dir; no AppImage file is created.
    if (!cafeJson.isEmpty()) {
        QFile file(dir.filePath(QStringLiteral("cafe.json")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(cafeJson.toUtf8());
    }
    QProcessEnvironment penv = consoleEnvironment();
    penv.insert(QStringLiteral("APPIMAGE"), dir.filePath(appImageName));
    ProgramRun run;
    QVERIFY(run.start(Role::Agent, {"--selftest"}, penv));
    QVERIFY(run.finish());
    const QStringList lines = outputLines(run.out());
    // replace changes the fetched copy in place; only the first row holds "%1".
    QCOMPARE(lines.value(4), expectedLine.replace(QStringLiteral("%1"), dir.path()));
    QCOMPARE(lines.value(lines.size() - 1), QStringLiteral("自检通过(0 项失败)"));
    QCOMPARE(run.exitCode(), 0);
}

// The program in a private mount namespace where the codec library's file is
// empty (/dev/null bound over it): the library cannot be loaded.
void SelfTestRun::withoutOpenH264SkipsCodecChecks() {
    // canonicalFilePath is empty when the resolved file does not exist, which makes the QVERIFY2
    // below fail.
    const QString lib =
        QFileInfo(vexora::LibraryResolver().resolve(QStringLiteral("libopenh264.so.7")))
            .canonicalFilePath();
    QVERIFY2(!lib.isEmpty(), "libopenh264.so.7 is not installed");
    TestEnv env;
    QStringList args{QStringLiteral("--mount"), QStringLiteral("--propagation"),
                     QStringLiteral("private")};
    // Without root, unshare needs a user namespace mapped to root to get a private mount
    // namespace.
    if (::geteuid() != 0)
        args.prepend(QStringLiteral("--map-root-user"));
    // Under sh -c, "$0" is the agent path and "$1" the library path. exec replaces the shell, so
    // the process that runs and exits is the agent itself.
    args << QStringLiteral("sh") << QStringLiteral("-c")
         << QStringLiteral("mount --bind /dev/null \"$1\" && exec \"$0\" --selftest")
         << ProgramRun::path(Role::Agent) << lib;
    ProgramRun run;
    QVERIFY(run.start(QStringLiteral("unshare"), args, consoleEnvironment()));
    QVERIFY(run.finish());
    // A failure with nothing on standard output means unshare or the mount failed before the agent
    // ran, so the case is skipped. A failing self-test would print its lines.
    if (run.exitCode() != 0 && run.out().isEmpty())
        QSKIP(qPrintable(QStringLiteral("no private mount namespace here: ") + run.err()));
    // With the codec skipped, the run still counts zero failures and exits 0.
    QStringList expected =
        passingLines(Role::Agent, dataDirOf(env), QStringLiteral("https://netbar.vexora.example"),
                     QStringLiteral("wss://netbar.vexora.example/ws"),
                     QStringLiteral("       部署码=(无) "), false);
    expected << QStringLiteral("自检通过(0 项失败)");
    QCOMPARE(outputLines(run.out()), expected);
    QCOMPARE(run.exitCode(), 0);
}

void SelfTestRun::networkCheck_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("server");  // "up", "error reply", "closed port"

    // "--selftest-net" alone still prints the whole self-test, with the network check after it.
    QTest::newRow("test server") << QStringList{"--selftest-net"} << "up";
    QTest::newRow("with --selftest as well") << QStringList{"--selftest", "--selftest-net"} << "up";
    QTest::newRow("error reply") << QStringList{"--selftest-net"} << "error reply";
    QTest::newRow("closed port") << QStringList{"--selftest-net"} << "closed port";
}

void SelfTestRun::networkCheck() {
    QFETCH(QStringList, args);
    QFETCH(QString, server);
    TestEnv env;
    // A body longer than the 160 bytes that the check line shows.
    const QJsonObject version{{QStringLiteral("version"), QStringLiteral("1.5.15")},
                              {QStringLiteral("notes"), QString(300, QLatin1Char('n'))}};
    TestServerFixture fixture;
    QVERIFY2(fixture.start({{QStringLiteral("client_version"), version}}),
             qPrintable(fixture.error()));
    fixture.trustCa();
    QString api = fixture.apiUrl();
    // left(160) cuts the compact JSON as bytes before UTF-8 decoding; the body is ASCII, so no
    // character is split.
    QString expectedCheck =
        QStringLiteral("[ OK ] GET /api/v1/client-version — ") +
        QString::fromUtf8(QJsonDocument(version).toJson(QJsonDocument::Compact).left(160));
    // The control endpoint makes the next GET of client-version answer 503 with a JSON body, and
    // the check line shows that body's error text.
    if (server == QLatin1String("error reply")) {
        QVERIFY(fixture
                    .controlPost(QStringLiteral("/test/reply"),
                                 {{"method", "GET"},
                                  {"path", "/api/v1/client-version"},
                                  {"status", 503},
                                  {"json", QJsonObject{{"error", "服务维护中"}}}})
                    .value("ok")
                    .toBool());
        expectedCheck = QStringLiteral("[FAIL] GET /api/v1/client-version — 服务维护中");
    } else if (server == QLatin1String("closed port")) {
        // Listening and then closing leaves a local port with nothing on it, so the connection is
        // refused.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        api = QStringLiteral("https://127.0.0.1:%1").arg(probe.serverPort());
        probe.close();
        expectedCheck =
            QStringLiteral("[FAIL] GET /api/v1/client-version — 网络错误：Connection refused");
    }
    // Only "up" passes; both other rows expect one failed check and exit code 1.
    const bool passes = server == QLatin1String("up");
    ProgramRun run;
    QVERIFY(run.start(Role::Controller, args + QStringList{QStringLiteral("--api"), api},
                      consoleEnvironment()));
    QVERIFY(run.finish());
    // The REST line shows the --api value actually passed, while the signal line keeps its
    // default.
    QStringList expected = passingLines(Role::Controller, dataDirOf(env), api,
                                        QStringLiteral("wss://netbar.vexora.example/ws"),
                                        QStringLiteral("       部署码=(无) "));
    expected << expectedCheck
             << (passes ? QStringLiteral("自检通过(0 项失败)")
                        : QStringLiteral("自检未通过(1 项失败)"));
    QCOMPARE(outputLines(run.out()), expected);
    QVERIFY(run.exitedNormally());
    QCOMPARE(run.exitCode(), passes ? 0 : 1);
}

// The server takes the request and holds its reply back: the request ends with
// the client's own transfer time-out, and the check fails.
void SelfTestRun::networkCheckServerNeverAnswers() {
    TestEnv env;
    TestServerFixture fixture;
    QVERIFY2(fixture.start(), qPrintable(fixture.error()));
    fixture.trustCa();
    // The server holds the client-version reply for 600000 ms, far longer than the wait for the
    // program to finish, so only the client's own time-out can end the request.
    QVERIFY(fixture
                .controlPost(QStringLiteral("/test/delay"),
                             {{"path", "/api/v1/client-version"}, {"ms", 600000}})
                .value("ok")
                .toBool());
    ProgramRun run;
    QVERIFY(run.start(Role::Agent, {"--selftest-net", "--api", fixture.apiUrl()},
                      consoleEnvironment()));
    QVERIFY(run.finish());
    const QStringList lines = outputLines(run.out());
    // Only the last two lines are checked: the failed network check, then the summary.
    QCOMPARE(lines.value(lines.size() - 2),
             QStringLiteral("[FAIL] GET /api/v1/client-version — 网络错误：Operation canceled"));
    QCOMPARE(lines.value(lines.size() - 1), QStringLiteral("自检未通过(1 项失败)"));
    QCOMPARE(run.exitCode(), 1);
}

VEXORA_TEST_MAIN(SelfTestRun)
#include "tst_SelfTest.moc"
