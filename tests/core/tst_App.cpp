#include "core/App.h"
#include "tests/core/ProbeRunner.h"
#include "tests/support/FileMode.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonObject>
#include <QTest>

using namespace vexora;

class AppTest : public QObject {
    Q_OBJECT
private slots:
    void commandLine_data();
    void commandLine();
    void normalizeCode_data();
    void normalizeCode();
    void filesPerRole_data();
    void filesPerRole();
    void settingsStayPrivateAfterRewrite();
    void dataDirComputedOnce();
};

void AppTest::commandLine_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("api");
    QTest::addColumn<QString>("server");
    QTest::addColumn<bool>("minimized");

    const QString prog = QStringLiteral("/usr/bin/vexora-nb-ctl");
    QTest::newRow("program path only") << QStringList{prog} << ""
                                       << "" << false;
    QTest::newRow("separate values")
        << QStringList{prog, "--api", "https://a", "--server", "wss://s/ws"} << "https://a"
        << "wss://s/ws" << false;
    QTest::newRow("inline values")
        << QStringList{prog, "--api=https://a", "--server=wss://s"} << "https://a"
        << "wss://s" << false;
    QTest::newRow("empty inline value") << QStringList{prog, "--api="} << ""
                                        << "" << false;
    QTest::newRow("later server wins")
        << QStringList{prog, "--server", "wss://first", "--server=wss://second"} << ""
        << "wss://second" << false;
    QTest::newRow("later api wins, separate after inline")
        << QStringList{prog, "--api=https://one", "--api", "https://two"} << "https://two"
        << "" << false;
    QTest::newRow("flag without value at the end")
        << QStringList{prog, "--api", "https://a", "--api"} << "https://a"
        << "" << false;
    QTest::newRow("server without value at the end") << QStringList{prog, "--server"} << ""
                                                     << "" << false;
    QTest::newRow("value starting with dashes")
        << QStringList{prog, "--api", "--minimized"} << "--minimized"
        << "" << false;
    QTest::newRow("case sensitive")
        << QStringList{prog, "--API", "x", "--Server=y", "--MINIMIZED"} << ""
        << "" << false;
    QTest::newRow("minimized") << QStringList{prog, "--minimized"} << ""
                               << "" << true;
    QTest::newRow("minimized with value ignored") << QStringList{prog, "--minimized=1"} << ""
                                                  << "" << false;
    QTest::newRow("prefix without equals ignored")
        << QStringList{prog, "--apix", "v", "--servers=v"} << ""
        << "" << false;
    QTest::newRow("self-test flags ignored")
        << QStringList{prog, "--selftest", "--selftest-net", "--server=wss://x"} << ""
        << "wss://x" << false;
    QTest::newRow("program path examined too") << QStringList{"--minimized"} << ""
                                               << "" << true;
}

void AppTest::commandLine() {
    QFETCH(QStringList, args);
    QFETCH(QString, api);
    QFETCH(QString, server);
    QFETCH(bool, minimized);
    initApp(1, args);
    QCOMPARE(apiOverride(), api);
    QCOMPARE(serverOverride(), server);
    QCOMPARE(startMinimized(), minimized);
    QCOMPARE(appRole(), 1);
    QVERIFY(!isAgent());
}

void AppTest::normalizeCode_data() {
    QTest::addColumn<QString>("in");
    QTest::addColumn<QString>("out");
    QTest::newRow("lower case with blanks") << "ab12 cd34 ef"
                                            << "AB12CD34EF";
    QTest::newRow("tab, line break, cr, vt, ff") << "ab\t12\ncd\r34\vef\f"
                                                 << "AB12CD34EF";
    QTest::newRow("already normal") << "AB12CD34EF"
                                    << "AB12CD34EF";
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("only blanks") << " \t\n "
                                 << "";
    QTest::newRow("ideographic space kept")
        << QString::fromUtf8("ab\u3000cd") << QString::fromUtf8("AB\u3000CD");
    QTest::newRow("no length check") << "x"
                                     << "X";
}

void AppTest::normalizeCode() {
    QFETCH(QString, in);
    QFETCH(QString, out);
    QCOMPARE(vexora::normalizeCode(in), out);
}

void AppTest::filesPerRole_data() {
    QTest::addColumn<int>("role");
    QTest::addColumn<QString>("ini");
    QTest::addColumn<QString>("log");
    QTest::newRow("agent") << 0 << "agent.ini"
                           << "agent.log";
    QTest::newRow("controller") << 1 << "ctl.ini"
                                << "ctl.log";
}

void AppTest::filesPerRole() {
    QFETCH(int, role);
    QFETCH(QString, ini);
    QFETCH(QString, log);
    test::TestEnv env;  // a fresh configuration folder for this process
    auto penv = QProcessEnvironment::systemEnvironment();
    penv.insert(QStringLiteral("VEXORA_PROBE_ROLE"), QString::number(role));
    const QJsonObject r = test::runProbe(test::probePath(), {}, penv);
    QVERIFY(!r.isEmpty());
    const QString dir = env.configHome() + QStringLiteral("/VexoraNetBar");
    QCOMPARE(r["isAgent"].toBool(), role == 0);
    QCOMPARE(r["dataDir"].toString(), dir);
    QCOMPARE(r["settingsFile"].toString(), dir + '/' + ini);
    QCOMPARE(r["logFile"].toString(), dir + '/' + log);
    QCOMPARE(r["dataDirMode"].toInt(), 0700);
    QCOMPARE(r["settingsMode"].toInt(), 0600);
    QCOMPARE(r["logMode"].toInt(), 0600);
    // Still private after the process exited and Qt wrote the settings again.
    QCOMPARE(test::fileMode(dir + '/' + ini), 0600);
    QFile f(dir + '/' + ini);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QVERIFY(f.readAll().contains("Key=value"));
}

void AppTest::settingsStayPrivateAfterRewrite() {
    // The process settings object is created here, in this process's TestEnv.
    initApp(0, {});
    QSettings& s = settings();
    s.setValue(QStringLiteral("Agent/DeviceToken"), QStringLiteral("secret"));
    syncSettings();
    QCOMPARE(test::fileMode(s.fileName()), 0600);
    // Someone widened the mode; the next sync restores it.
    QFile::setPermissions(s.fileName(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
    s.setValue(QStringLiteral("Agent/DeviceToken"), QStringLiteral("secret2"));
    syncSettings();
    QCOMPARE(test::fileMode(s.fileName()), 0600);
}

void AppTest::dataDirComputedOnce() {
    const QString first = dataDir();
    QVERIFY(QFileInfo(first).isDir());
    QVERIFY(first.endsWith(QStringLiteral("/VexoraNetBar")));
    QVERIFY(QDir(first).removeRecursively());
    QCOMPARE(dataDir(), first);
    QVERIFY(!QFileInfo::exists(first));
}

VEXORA_TEST_MAIN(AppTest)
#include "tst_App.moc"
