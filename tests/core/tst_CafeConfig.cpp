/*
 * Checks where the cafe settings come from. Each lookup case builds temporary bin and app folders
 * and copies the probe program into bin under a chosen name. It writes cafe.json beside that copy,
 * beside the AppImage, or in the system folder, and sets the environment. It then runs the probe
 * and compares the api, signal, token and token source that the probe reports as JSON.
 * initTestCase decides once whether the system folder may be touched. cleanup removes the system
 * file after every case, so no case sees the file of an earlier one.
 */
#include "core/CafeConfig.h"
#include "tests/core/ProbeRunner.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

using namespace vexora;

namespace {

// The system folder in the look-up order; only used when etcWritable_ is true.
const QString kEtcDir = QStringLiteral("/etc/vexora-netbar");
const QString kEtcFile = kEtcDir + QStringLiteral("/cafe.json");

// Makes the parent folders first, so a file can land in a bin, app or system folder that does not
// exist yet; a failed QVERIFY here returns from this helper only, not from the calling case.
void writeFile(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
}

}  // namespace

// Each case runs a copy of the probe program from a temporary folder, since the
// folder and the name of the running program are inputs of the look-up.
class CafeConfigTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void lookup_data();
    void lookup();
    void caFile_data();
    void caFile();

private:
    // True only when running as root and no cafe.json is present in the system folder; it decides
    // whether rows with an etc file run or are skipped.
    bool etcWritable_ = false;
    // True when the system folder itself was missing at start, so cleanup may remove the whole
    // folder that writeFile's mkpath created, not just the file.
    bool etcDirCreated_ = false;
};

void CafeConfigTest::initTestCase() {
    // Every case copies this program, so nothing can run without it.
    QVERIFY2(QFileInfo::exists(test::probePath()), "VEXORA_APP_PROBE not built");
    // The system folder is part of the look-up order. Use it only when this test
    // may own it: as root, and with no real deployment file there.
    etcWritable_ = geteuid() == 0 && !QFileInfo::exists(kEtcFile);
    // initTestCase never creates the folder; it only records that it was absent, so a folder that
    // already existed is never removed.
    if (etcWritable_ && !QFileInfo::exists(kEtcDir))
        etcDirCreated_ = true;
}

// Runs after each case and removes only the system file and, when initTestCase saw it missing, the
// system folder.
void CafeConfigTest::cleanup() {
    if (!etcWritable_)
        return;
    QFile::remove(kEtcFile);
    if (etcDirCreated_)
        QDir(kEtcDir).removeRecursively();
}

void CafeConfigTest::lookup_data() {
    QTest::addColumn<QByteArray>("besideExe");    // "cafe.json" next to the program
    QTest::addColumn<QByteArray>("etc");          // "/etc/vexora-netbar/cafe.json"
    QTest::addColumn<QByteArray>("appImageDir");  // "cafe.json" next to the AppImage
    QTest::addColumn<QString>("appImageName");    // APPIMAGE file name; "-" unset, "" empty
    QTest::addColumn<QString>("exeName");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("fallback");
    QTest::addColumn<QString>("api");
    QTest::addColumn<QString>("signal");
    QTest::addColumn<QString>("token");
    QTest::addColumn<QString>("source");  // $BIN, $ETC, $APP stand for the files' folders

    const QString defApi = defaultApiBaseUrl();
    const QString defSig = defaultSignalUrl();
    const QString probe = QStringLiteral("vexora-nb-agent");

    // With no file, name token or fallback, both URLs are the built-in defaults and "<unset>"
    // marks that no token was found.
    QTest::newRow("nothing anywhere") << QByteArray() << QByteArray() << QByteArray() << "-"
                                      << probe << QStringList() << "" << defApi << defSig << ""
                                      << "<unset>";
    // Values from the file are trimmed, and the token also loses its inner whitespace and is
    // upper-cased: " ab12 cd34\tef " becomes "AB12CD34EF".
    QTest::newRow("beside program, trimmed")
        << QByteArray(
               R"({"api":"  https://a.test:8443  ","signal":"\twss://a.test/ws ","cafe_token":" ab12 cd34\tef "})")
        << QByteArray() << QByteArray() << "-" << probe << QStringList() << "wss://fb"
        << "https://a.test:8443"
        << "wss://a.test/ws"
        << "AB12CD34EF"
        << "$BIN/cafe.json";
    // Both flag forms, "--api value" and "--server=value", override the file and are kept with
    // their spaces; the file holds no token, so the source stays unset.
    QTest::newRow("command line wins untrimmed")
        << QByteArray(R"({"api":"https://file","signal":"wss://file/ws"})") << QByteArray()
        << QByteArray() << "-" << probe
        << QStringList{"--api", " https://cli ", "--server= wss://cli/ws "} << "wss://fb"
        << " https://cli "
        << " wss://cli/ws "
        << ""
        << "<unset>";
    // The file names no signal, so the fallback is used after trimming; the token "x" still comes
    // from the file and reads "X".
    QTest::newRow("fallback trimmed when no file says")
        << QByteArray(R"({"cafe_token":"x"})") << QByteArray() << QByteArray() << "-" << probe
        << QStringList() << "  wss://login/ws  " << defApi << "wss://login/ws"
        << "X"
        << "$BIN/cafe.json";
    // A fallback of only blanks trims to empty and so falls through to the default signal URL.
    QTest::newRow("blank fallback is empty")
        << QByteArray() << QByteArray() << QByteArray() << "-" << probe << QStringList() << " \t "
        << defApi << defSig << ""
        << "<unset>";
    // The bin file has only a token, yet its presence stops the api in the etc file from being
    // used: the URLs stay at their defaults.
    QTest::newRow("first non-empty file decides the URLs")
        << QByteArray(R"({"cafe_token":"tok1"})") << QByteArray(R"({"api":"https://etc"})")
        << QByteArray() << "-" << probe << QStringList() << "" << defApi << defSig << "TOK1"
        << "$BIN/cafe.json";
    // Unlike the URLs, a blank token does not stop the search, so the etc file supplies it.
    QTest::newRow("blank token goes on to the next file")
        << QByteArray(R"({"cafe_token":"   "})") << QByteArray(R"({"cafe_token":"etc0000001"})")
        << QByteArray() << "-" << probe << QStringList() << "" << defApi << defSig << "ETC0000001"
        << "$ETC/cafe.json";
    // "{}" beside the program and "[1,2]" beside the AppImage both count as absent, so the etc
    // file's api is the one used.
    QTest::newRow("empty, malformed and non-object files are absent")
        << QByteArray("{}") << QByteArray(R"({"api":"https://etc"})") << QByteArray("[1,2]")
        << "app.AppImage" << probe << QStringList() << ""
        << "https://etc" << defSig << ""
        << "<unset>";
    // A file that does not parse is skipped like a missing one, and the etc signal applies.
    QTest::newRow("malformed beside program")
        << QByteArray("{\"api\": ") << QByteArray(R"({"signal":"wss://etc/ws"})") << QByteArray()
        << "-" << probe << QStringList() << "" << defApi << "wss://etc/ws"
        << ""
        << "<unset>";
    QTest::newRow("AppImage folder first")
        << QByteArray(R"({"api":"https://bin"})") << QByteArray()
        << QByteArray(R"({"api":" https://app ","cafe_token":"apptoken01"})") << "x.AppImage"
        << probe << QStringList() << ""
        << "https://app" << defSig << "APPTOKEN01"
        << "$APP/cafe.json";
    // A number for api and a boolean for the token are read as empty strings, leaving defaults and
    // no token.
    QTest::newRow("wrong type reads as empty")
        << QByteArray(R"({"api":42,"cafe_token":true})") << QByteArray() << QByteArray() << "-"
        << probe << QStringList() << "" << defApi << defSig << ""
        << "<unset>";
    // The ten characters after "VX-" in the program name, "abcdEFGH12" of "abcdEFGH12xy",
    // upper-cased give "ABCDEFGH12"; the source is a fixed prefix and the name.
    QTest::newRow("token from program name, first ten upper-cased")
        << QByteArray() << QByteArray() << QByteArray() << "-"
        << "vexora-nb-agent-VX-abcdEFGH12xy" << QStringList() << "" << defApi << defSig
        << "ABCDEFGH12" << QString::fromUtf8("文件名 vexora-nb-agent-VX-abcdEFGH12xy");
    // The AppImage file name is searched before the program name, so its "aaaaaaaaaa" wins over
    // "bbbbbbbbbb".
    QTest::newRow("AppImage name before program name")
        << QByteArray() << QByteArray() << QByteArray() << "Netbar-VX-aaaaaaaaaa.AppImage"
        << "agent-VX-bbbbbbbbbb" << QStringList() << "" << defApi << defSig << "AAAAAAAAAA"
        << QString::fromUtf8("文件名 Netbar-VX-aaaaaaaaaa.AppImage");
    // An empty APPIMAGE value is treated as unset: the app folder's file is ignored and the token
    // comes from the program name.
    QTest::newRow("empty APPIMAGE is unset")
        << QByteArray() << QByteArray() << QByteArray(R"({"api":"https://app"})") << ""
        << "agent-VX-cccccccccc" << QStringList() << "" << defApi << defSig << "CCCCCCCCCC"
        << QString::fromUtf8("文件名 agent-VX-cccccccccc");
    // Only three characters follow "VX-", fewer than the ten needed, so no token is taken.
    QTest::newRow("too short after VX-")
        << QByteArray() << QByteArray() << QByteArray() << "-"
        << "agent-VX-abc" << QStringList() << "" << defApi << defSig << ""
        << "<unset>";
    // A token in a file is preferred to one in the program name.
    QTest::newRow("file token before name token")
        << QByteArray(R"({"cafe_token":"file000001"})") << QByteArray() << QByteArray() << "-"
        << "agent-VX-dddddddddd" << QStringList() << "" << defApi << defSig << "FILE000001"
        << "$BIN/cafe.json";
}

void CafeConfigTest::lookup() {
    QFETCH(QByteArray, besideExe);
    QFETCH(QByteArray, etc);
    QFETCH(QByteArray, appImageDir);
    QFETCH(QString, appImageName);
    QFETCH(QString, exeName);
    QFETCH(QStringList, args);
    QFETCH(QString, fallback);
    QFETCH(QString, api);
    QFETCH(QString, signal);
    QFETCH(QString, token);
    QFETCH(QString, source);

    // Only rows with etc content need the system folder; all other rows run as any user.
    if (!etc.isEmpty()) {
        if (!etcWritable_)
            QSKIP("needs root and no real /etc/vexora-netbar/cafe.json");
        writeFile(kEtcFile, etc);
    }
    QTemporaryDir tmp;
    const QString bin = tmp.path() + QStringLiteral("/bin");
    const QString app = tmp.path() + QStringLiteral("/app");
    QDir().mkpath(bin);
    QDir().mkpath(app);
    // The copy's file name is an input: name tokens are read from it.
    const QString exe = bin + '/' + exeName;
    QVERIFY(QFile::copy(test::probePath(), exe));
    if (!besideExe.isEmpty())
        writeFile(bin + QStringLiteral("/cafe.json"), besideExe);
    if (!appImageDir.isEmpty())
        writeFile(app + QStringLiteral("/cafe.json"), appImageDir);

    auto env = QProcessEnvironment::systemEnvironment();
    // The inherited value is dropped first so the host's own APPIMAGE cannot leak into a case; "-"
    // leaves it unset and "" inserts an empty value.
    env.remove(QStringLiteral("APPIMAGE"));
    if (appImageName != QLatin1String("-"))
        env.insert(QStringLiteral("APPIMAGE"),
                   appImageName.isEmpty() ? QString() : app + '/' + appImageName);
    env.insert(QStringLiteral("VEXORA_PROBE_ROLE"), QStringLiteral("0"));
    env.insert(QStringLiteral("VEXORA_PROBE_FALLBACK"), fallback);

    // An empty object means the probe gave no usable JSON, checked next before any field is
    // compared.
    const QJsonObject r = test::runProbe(exe, args, env);
    QVERIFY(!r.isEmpty());
    QCOMPARE(r["api"].toString(), api);
    QCOMPARE(r["signal"].toString(), signal);
    QCOMPARE(r["cafeToken"].toString(), token);
    // The expected source is written with placeholders because the temporary folders differ on
    // each run.
    source.replace(QStringLiteral("$BIN"), bin)
        .replace(QStringLiteral("$ETC"), kEtcDir)
        .replace(QStringLiteral("$APP"), app);
    QCOMPARE(r["tokenSource"].toString(), source);
}

// ca_file is trimmed and a relative path is resolved against the folder of the cafe.json that
// names it; an absolute path is kept as given.
void CafeConfigTest::caFile_data() {
    QTest::addColumn<QByteArray>("besideExe");
    QTest::addColumn<QString>("expected");  // $BIN stands for the program's folder
    QTest::newRow("none") << QByteArray(R"({"api":"https://a"})") << "";
    QTest::newRow("relative to the file")
        << QByteArray(R"({"ca_file":" certs/ca.pem "})") << "$BIN/certs/ca.pem";
    QTest::newRow("absolute kept") << QByteArray(R"({"ca_file":"/opt/ca.pem"})") << "/opt/ca.pem";
}

void CafeConfigTest::caFile() {
    QFETCH(QByteArray, besideExe);
    QFETCH(QString, expected);
    QTemporaryDir tmp;
    // The copy sits directly in the temporary folder, so the cafe.json written beside it is
    // tmp/cafe.json and $BIN is tmp.path().
    const QString exe = tmp.path() + QStringLiteral("/vexora-nb-ctl");
    QVERIFY(QFile::copy(test::probePath(), exe));
    writeFile(tmp.path() + QStringLiteral("/cafe.json"), besideExe);
    auto env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("APPIMAGE"));
    const QJsonObject r = test::runProbe(exe, {}, env);
    QVERIFY(!r.isEmpty());
    QCOMPARE(r["caFile"].toString(), expected.replace(QStringLiteral("$BIN"), tmp.path()));
}

VEXORA_TEST_MAIN(CafeConfigTest)
#include "tst_CafeConfig.moc"
