// The remembered password's scramble: the machine key and its fallback from
// the setting, round trips, and the stored text changing with the key.
#include "controller/SavedPassword.h"
#include "tests/support/TestMain.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace vexora;

// The key and the scramble are tested together, because stored text reads back only under the key
// that savedPassKeyFrom gives for the same machine-id file and setting.
class TestSavedPassword : public QObject {
    Q_OBJECT
private slots:
    void machineKey_data() {
        QTest::addColumn<QByteArray>("content");  // "-" : no file at all
        QTest::addColumn<QByteArray>("key");
        // The key is the file's content with surrounding white space trimmed, including \v and \f.
        // When nothing remains, or the file is missing, the fallback comes back unchanged.
        QTest::newRow("id") << QByteArray("0123456789abcdef\n") << QByteArray("0123456789abcdef");
        QTest::newRow("blanks around") << QByteArray(" \t\v\f\r\nabc\r\n \t") << QByteArray("abc");
        QTest::newRow("empty") << QByteArray() << QByteArray("fallback-key");
        QTest::newRow("white space only") << QByteArray(" \n\t\r") << QByteArray("fallback-key");
        QTest::newRow("missing") << QByteArray("-") << QByteArray("fallback-key");
    }
    void machineKey() {
        QFETCH(QByteArray, content);
        QFETCH(QByteArray, key);
        QTemporaryDir dir;
        const QString path = dir.path() + QStringLiteral("/machine-id");
        // The "-" row writes no file, so the temporary directory holds no machine-id at all.
        if (content != "-") {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(content);
        }
        QCOMPARE(savedPassKeyFrom(path, "fallback-key"), key);
    }
    void roundTrip_data() {
        QTest::addColumn<QString>("password");
        QTest::addColumn<QByteArray>("key");
        // The rows cover a password longer than the key, blanks at both ends, non-ASCII text and
        // an empty key. Each must come back exactly as given.
        QTest::newRow("ascii") << "secret" << QByteArray("pelbar-quinto-mex");
        QTest::newRow("blanks kept") << " pw 1 " << QByteArray("k");
        QTest::newRow("longer than key") << QString(40, QLatin1Char('x')) << QByteArray("ab");
        QTest::newRow("cjk and emoji") << "密码🔑é" << QByteArray("0123456789abcdef");
        QTest::newRow("empty key") << "plain" << QByteArray();
    }
    void roundTrip() {
        QFETCH(QString, password);
        QFETCH(QByteArray, key);
        const QString stored = scramblePassword(password, key);
        QCOMPARE(unscramblePassword(stored, key), password);
        // Standard Base64 of the scrambled bytes.
        QCOMPARE(QByteArray::fromBase64(stored.toLatin1()).toBase64(), stored.toLatin1());
        // The empty key is exempt, since scrambling with no key bytes need not change the text.
        if (!key.isEmpty())
            QVERIFY(!stored.contains(password));
    }
    void knownValue() {
        // "a" ^ "p" = 0x11, "b" ^ "e" = 0x07.
        QCOMPARE(scramblePassword(QStringLiteral("ab"), "pe"), QStringLiteral("EQc="));
    }
    // An empty machine-id file makes the setting's key the key in use, so two different settings
    // give two different stored texts for the same password.
    void emptyMachineIdUsesTheSettingsKey() {
        QTemporaryDir dir;
        const QString path = dir.path() + QStringLiteral("/machine-id");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        const QByteArray defaultKey = savedPassKeyFrom(path, "pelbar-quinto-mex");
        const QByteArray ownKey = savedPassKeyFrom(path, "another-key");
        QCOMPARE(defaultKey, QByteArray("pelbar-quinto-mex"));
        const QString a = scramblePassword(QStringLiteral("pw"), defaultKey);
        const QString b = scramblePassword(QStringLiteral("pw"), ownKey);
        QVERIFY(a != b);
        QCOMPARE(unscramblePassword(b, ownKey), QStringLiteral("pw"));
        // Restored with another key the text differs, without an error.
        QVERIFY(unscramblePassword(b, defaultKey) != QStringLiteral("pw"));
    }
};

VEXORA_TEST_MAIN(TestSavedPassword)
#include "tst_SavedPassword.moc"
