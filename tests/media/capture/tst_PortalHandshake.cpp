// The portal handshake's failure paths and request mechanics against a fake portal on
// a private session bus: denial, silence, answers on unexpected paths, errors, the
// request tokens and paths, the source types asked for and the restore-token file.
#include "core/App.h"
#include "media/capture/PortalScreenCapture.h"
#include "tests/support/FakePortalFixture.h"
#include "tests/support/FileMode.h"
#include "tests/support/TestMain.h"

#include <QDBusConnection>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QTest>

using vexora::PortalScreenCapture;
using vexora::test::FakePortalFixture;

// handshake() starts the fake portal with each test's options before running init(). Each
// handshake uses a new capture object, so its diagnostics cover that handshake only. cleanup()
// deletes the token file after every test, so no test sees another's file.
class TestPortalHandshake : public QObject {
    Q_OBJECT

private:
    // Owns the private session bus and the fake portal on it: the bus starts in initTestCase() and
    // stops in cleanupTestCase(). calls() returns the method calls the fake recorded, as JSON
    // objects with "method", "sender" and "options".
    FakePortalFixture portal_;

    // Where the capture keeps the restore token the portal hands back.
    static QString tokenFile() { return vexora::dataDir() + QStringLiteral("/screencast.token"); }

    // Runs init() on a fresh capture object against the fake started with `options`.
    QString handshake(const QStringList& options, bool* ok = nullptr) {
        // If the fake cannot start, the returned marker ends with none of the expected
        // diagnostics, so the caller's checks fail after the warning has been logged.
        if (!portal_.startPortal(options)) {
            qWarning("%s", qPrintable(portal_.error()));
            return QStringLiteral("<no fake portal>");
        }
        PortalScreenCapture cap;
        // Short timeouts keep the "--silent" rows from stalling the run. A silent method then
        // shows as code=2 in the diagnostics.
        cap.setTimeoutsForTest(3000, 1500);
        const bool result = cap.init();
        if (ok)
            *ok = result;
        // The diagnostics are " | "-separated entries in handshake order, each ending in " | ", as
        // the expected strings below show.
        return QString::fromStdString(cap.takeDiagnostics());
    }

private slots:
    void initTestCase() { QVERIFY2(portal_.startBus(), qPrintable(portal_.error())); }
    void cleanupTestCase() { portal_.stop(); }
    void cleanup() { QFile::remove(tokenFile()); }

    void requestPaths_data() {
        QTest::addColumn<QString>("uniqueName");
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("path");
        // The request path drops the unique name's ':' and turns '.' into '_', then appends the
        // token: ":1.42" with "vexora1" gives ".../request/1_42/vexora1".
        QTest::newRow(":1.42") << ":1.42"
                               << "vexora1"
                               << "/org/freedesktop/portal/desktop/request/1_42/vexora1";
        QTest::newRow(":1.1003") << ":1.1003"
                                 << "vexora17"
                                 << "/org/freedesktop/portal/desktop/request/1_1003/vexora17";
    }

    void requestPaths() {
        QFETCH(QString, uniqueName);
        QFETCH(QString, token);
        QTEST(PortalScreenCapture::requestPath(uniqueName, token), "path");
    }

    void sourceTypes_data() {
        QTest::addColumn<uint>("available");
        QTest::addColumn<uint>("sent");
        // "available" is the types bitmask the fake reports; "sent" is what SelectSources must ask
        // for. When bit 1 is available only 1 is sent (3 gives 1). Otherwise the available set is
        // sent as is (2 gives 2, 6 gives 6), and an empty set falls back to 1.
        QTest::newRow("windows only") << 2u << 2u;
        QTest::newRow("monitors and windows") << 3u << 1u;
        QTest::newRow("none reported") << 0u << 1u;
        QTest::newRow("virtual and windows") << 6u << 6u;
    }

    // The types the fake receives with SelectSources follow the available types.
    void sourceTypes() {
        QFETCH(uint, available);
        QFETCH(uint, sent);
        QCOMPARE(PortalScreenCapture::sourceTypesFor(available), sent);
        // Denying at Start ends the handshake only after SelectSources has been recorded.
        handshake({QStringLiteral("--types"), QString::number(available),
                   QStringLiteral("--start-code"), QStringLiteral("1")});
        const QJsonArray calls = portal_.calls();
        QJsonObject select;
        // If no SelectSources was recorded, select stays empty and the types comparison below
        // fails, since no row expects 0.
        for (const auto& c : calls) {
            if (c.toObject().value(QStringLiteral("method")) == QLatin1String("SelectSources"))
                select = c.toObject();
        }
        const QJsonObject options = select.value(QStringLiteral("options")).toObject();
        QCOMPARE(uint(options.value(QStringLiteral("types")).toInt()), sent);
        // keys() comes back sorted, so this demands exactly these two options and no others.
        QCOMPARE(options.keys(),
                 (QStringList{QStringLiteral("handle_token"), QStringLiteral("types")}));
    }

    // Tokens count up across calls of the process; every request's handle token and the
    // caller's bus name give the path the portal answers on.
    void tokensCountUpAndNameTheRequest() {
        // Denial at Start leaves exactly three calls: CreateSession, SelectSources and Start.
        handshake({QStringLiteral("--start-code"), QStringLiteral("1")});
        const QJsonArray calls = portal_.calls();
        QCOMPARE(calls.size(), 3);
        // The process's unique bus name. Every call must come from it, because the path the portal
        // answers on is built from it.
        const QString me = QDBusConnection::sessionBus().baseService();
        int previous = 0;
        for (const auto& c : calls) {
            const QJsonObject call = c.toObject();
            QCOMPARE(call.value(QStringLiteral("sender")).toString(), me);
            const QString token = call.value(QStringLiteral("options"))
                                      .toObject()
                                      .value(QStringLiteral("handle_token"))
                                      .toString();
            QVERIFY2(token.startsWith(QLatin1String("vexora")), qPrintable(token));
            // mid(6) strips "vexora". The first number only has to be positive, since earlier
            // tests in the process have already advanced the counter. After that, each token must
            // be exactly one more.
            const int n = token.mid(6).toInt();
            QVERIFY(n > previous);
            if (previous)
                QCOMPARE(n, previous + 1);
            previous = n;
        }
        // The session's own handle token is fixed, unlike the request tokens.
        const QJsonObject create =
            calls.first().toObject().value(QStringLiteral("options")).toObject();
        QCOMPARE(create.value(QStringLiteral("session_handle_token")).toString(),
                 QStringLiteral("vexoracap"));
    }

    void failures_data() {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("diagnostics");
        // Each string is the expected tail of the diagnostics. code=1 is the fake's denial. code=2
        // comes from a silent method. CALL-ERR carries the D-Bus error name when the method call
        // itself fails. After Start, a missing or empty streams key ends the handshake; otherwise
        // the node id is logged before OpenPipeWireRemote.
        QTest::newRow("denied at Start")
            << QStringList{QStringLiteral("--start-code"), QStringLiteral("1")}
            << QStringLiteral("SelectSources code=0 | Start code=1 | FAIL@Start | ");
        QTest::newRow("denied at SelectSources")
            << QStringList{QStringLiteral("--select-code"), QStringLiteral("1")}
            << QStringLiteral("SelectSources code=1 | FAIL@SelectSources | ");
        QTest::newRow("SelectSources times out")
            << QStringList{QStringLiteral("--silent"), QStringLiteral("SelectSources")}
            << QStringLiteral("SelectSources code=2 | FAIL@SelectSources | ");
        QTest::newRow("CreateSession times out")
            << QStringList{QStringLiteral("--silent"), QStringLiteral("CreateSession")}
            << QStringLiteral("CreateSession code=2 | FAIL@CreateSession | ");
        QTest::newRow("CreateSession refused")
            << QStringList{QStringLiteral("--call-error"), QStringLiteral("CreateSession")}
            << QStringLiteral(
                   "CreateSession CALL-ERR:org.freedesktop.DBus.Error.AccessDenied | "
                   "FAIL@CreateSession | ");
        QTest::newRow("no streams")
            << QStringList{QStringLiteral("--streams"), QStringLiteral("none")}
            << QStringLiteral("Start code=0 | no streams key | ");
        QTest::newRow("empty streams")
            << QStringList{QStringLiteral("--streams"), QStringLiteral("empty")}
            << QStringLiteral("Start code=0 | streams empty | ");
        QTest::newRow("no PipeWire remote")
            << QStringList{QStringLiteral("--call-error"), QStringLiteral("OpenPipeWireRemote")}
            << QStringLiteral("Start code=0 | node=42 | FAIL@OpenPipeWireRemote | ");
    }

    void failures() {
        QFETCH(QStringList, options);
        QFETCH(QString, diagnostics);
        bool ok = true;
        const QString diag = handshake(options, &ok);
        QVERIFY(!ok);
        QVERIFY2(diag.endsWith(diagnostics), qPrintable(diag));
        // Rows that fail at CreateSession have no session entries. All others must begin with a
        // successful CreateSession, its session handle and the capabilities the fake reports when
        // started without "--types".
        if (!diag.startsWith(QLatin1String("CreateSession CALL-ERR")) &&
            !diag.startsWith(QLatin1String("CreateSession code=2")))
            QVERIFY2(diag.contains(QRegularExpression(
                         QStringLiteral("^CreateSession code=0 \\| sess=\\S+ \\| caps ver=4 "
                                        "cursor=1 types=1 \\| "))),
                     qPrintable(diag));
    }

    // A portal that answers on another path than the expected one still ends the wait.
    void answerOnAnotherPath() {
        // "--elsewhere" makes the fake answer on a different request path. The handshake logs
        // PATHDIFF with the returned path and carries on; "--streams empty" then stops it after
        // Start.
        const QString diag = handshake(
            {QStringLiteral("--elsewhere"), QStringLiteral("--streams"), QStringLiteral("empty")});
        QVERIFY2(diag.contains(QRegularExpression(QStringLiteral(
                     "^CreateSession PATHDIFF ret=/org/freedesktop/portal/desktop/request/"
                     "elsewhere/r1 \\| CreateSession code=0 \\| sess=\\S+ \\| "))),
                 qPrintable(diag));
        QVERIFY2(diag.endsWith(QLatin1String("Start code=0 | streams empty | ")), qPrintable(diag));
    }

    void restoreToken_data() {
        QTest::addColumn<QString>("token");
        // With no token the fake sends none and no file may appear. The UTF-8 row checks that the
        // file holds the token's UTF-8 bytes.
        QTest::newRow("none") << QString();
        QTest::newRow("ascii") << QStringLiteral("3f2a-token");
        QTest::newRow("utf-8") << QStringLiteral("jeton-\u00e9\u4e2d");
    }

    // The token file holds exactly the token's bytes and is private to the user.
    void restoreToken() {
        QFETCH(QString, token);
        // The handshake fails at "streams empty", yet the file must exist: the token is saved once
        // Start answers.
        QStringList options{QStringLiteral("--streams"), QStringLiteral("empty")};
        if (!token.isEmpty())
            options << QStringLiteral("--restore-token") << token;
        handshake(options);
        QFile file(tokenFile());
        QCOMPARE(file.exists(), !token.isEmpty());
        if (token.isEmpty())
            return;
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), token.toUtf8());
        QCOMPARE(vexora::test::fileMode(tokenFile()), 0600);
    }

    // A token file made before it had to be private becomes so at the next settings sync.
    void settingsSyncKeepsTheTokenPrivate() {
        QFile old(tokenFile());
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("token");
        old.close();
        // The mode is made 0644 and checked first, so the test cannot pass on a file that was
        // already private.
        QFile::setPermissions(tokenFile(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                                               QFile::ReadOther);
        QCOMPARE(vexora::test::fileMode(tokenFile()), 0644);
        vexora::syncSettings();
        QCOMPARE(vexora::test::fileMode(tokenFile()), 0600);
    }

    // An existing file with wider rights is truncated and made private.
    void restoreTokenReplacesAnOlderFile() {
        QFile old(tokenFile());
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("an older and longer token");
        old.close();
        // The older content is longer than "new", so reading back exactly "new" proves the file
        // was truncated, not overwritten in place.
        QFile::setPermissions(tokenFile(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
        handshake({QStringLiteral("--streams"), QStringLiteral("empty"),
                   QStringLiteral("--restore-token"), QStringLiteral("new")});
        QVERIFY(old.open(QIODevice::ReadOnly));
        QCOMPARE(old.readAll(), QByteArray("new"));
        QCOMPARE(vexora::test::fileMode(tokenFile()), 0600);
    }
};

VEXORA_TEST_MAIN(TestPortalHandshake)
#include "tst_PortalHandshake.moc"
