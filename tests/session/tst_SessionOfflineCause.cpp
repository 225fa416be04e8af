// The agent's real main window (a session peer process in network namespace
// b) says why it is not connected: the server's name that cannot be found,
// and a computer clock years behind, for which TLS refuses the server's
// certificate as not yet valid. Each cause then goes away and the agent comes
// online by itself; the controls have no cause from the start.
//
// The namespace's own hosts and resolv.conf (which `ip netns exec` puts in
// place of the machine's) decide whether the server's name resolves; the
// agent's clock is faked by libfaketime, whose offset file is read again
// every second.
#include "tests/session/fixtures/PeersFixture.h"
#include "tests/session/fixtures/ProgramWindows.h"
#include "tests/support/DesktopFixture.h"
#include "tests/support/TestCa.h"

#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace vexora;
using namespace vexora::test;

namespace {

const char* const kFakeTime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
constexpr int kDaysBehind = 1500;
// A failed attempt is followed by a back-off of at most 30 s.
constexpr int kComesOnlineMs = 90000;

// Writes `text` over the file in place: a bind mount of it sees the change.
bool overwrite(const QString& path, const QByteArray& text) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text) == text.size();
}

}  // namespace

class TestSessionOfflineCause : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init() { QVERIFY(f_.beforeCase()); }
    void cleanup() { f_.afterCase(); }
    void agentSaysWhyItIsOffline_data();
    void agentSaysWhyItIsOffline();

private:
    // The files that `ip netns exec` puts in place of the machine's in b.
    QString etcDir() const { return etcDir_; }
    QString hostsLine() const {
        return QStringLiteral("127.0.0.1 localhost\n%1 %2\n")
            .arg(QLatin1String(NetnsFixture::kHubAddress), QLatin1String(TestCa::kServerName));
    }

    PeersFixture f_;
    QTemporaryDir work_;
    QString etcDir_;
    int serial_ = 0;
};

void TestSessionOfflineCause::initTestCase() {
    VEXORA_SET_UP_OR_SKIP(f_);
    QVERIFY(work_.isValid());
    QVERIFY(!f_.net().b().isEmpty());
    etcDir_ = QStringLiteral("/etc/netns/") + f_.net().b();
    QVERIFY(QDir().mkpath(etcDir()));
    // No name server answers in the hub: a query is refused at once.
    QVERIFY(overwrite(etcDir() + QStringLiteral("/resolv.conf"),
                      QByteArray("nameserver ") + NetnsFixture::kHubAddress + '\n'));
}

void TestSessionOfflineCause::cleanupTestCase() {
    f_.tearDown();
    if (!etcDir_.isEmpty())
        QDir(etcDir_).removeRecursively();
}

void TestSessionOfflineCause::agentSaysWhyItIsOffline_data() {
    QTest::addColumn<QString>("cause");
    QTest::addColumn<bool>("present");
    QTest::newRow("server's name not found") << QStringLiteral("name") << true;
    QTest::newRow("control: the name is listed") << QStringLiteral("name") << false;
    QTest::newRow("clock years behind") << QStringLiteral("clock") << true;
    QTest::newRow("control: clock right, under the same fake") << QStringLiteral("clock") << false;
}

void TestSessionOfflineCause::agentSaysWhyItIsOffline() {
    QFETCH(QString, cause);
    QFETCH(bool, present);
    const bool clock = cause == QLatin1String("clock");
    if (clock && !QFile::exists(QLatin1String(kFakeTime)))
        QSKIP("libfaketime is missing (scripts/deps installs it)");
    const QString hosts = etcDir() + QStringLiteral("/hosts");
    const QString offsetFile = work_.filePath(QStringLiteral("offset-%1").arg(++serial_));
    // The name is missing only where it is the cause.
    const bool nameMissing = !clock && present;
    QVERIFY(overwrite(
        hosts, (nameMissing ? QStringLiteral("127.0.0.1 localhost\n") : hostsLine()).toUtf8()));
    if (clock) {
        QVERIFY(overwrite(offsetFile,
                          present ? QByteArray("-") + QByteArray::number(kDaysBehind) + "d\n"
                                  : QByteArray("+0\n")));
    }

    const QString id = QStringLiteral("C%1").arg(serial_, 8, 10, QLatin1Char('0'));
    QVERIFY(ProgramWindows::seedDevice(f_.server(), id));
    auto agent = std::make_unique<SessionPeerProcess>();
    if (clock) {
        agent->setEnv("LD_PRELOAD", QLatin1String(kFakeTime));
        agent->setEnv("FAKETIME_TIMESTAMP_FILE", offsetFile);
        agent->setEnv("FAKETIME_CACHE_DURATION", "1");
        // Timers and measured waits keep the real steady clock.
        agent->setEnv("FAKETIME_DONT_FAKE_MONOTONIC", "1");
        // Else a wait with a deadline on the steady clock returns at once.
        agent->setEnv("FAKETIME_FORCE_MONOTONIC_FIX", "0");
        // The sanitizers' runtime is then no longer the first library loaded.
        agent->setEnv("ASAN_OPTIONS",
                      qEnvironmentVariable("ASAN_OPTIONS") + ":verify_asan_link_order=0");
    }
    const QString url = QStringLiteral("wss://%1:%2/ws")
                            .arg(QLatin1String(TestCa::kServerName))
                            .arg(f_.server().wsPort());
    agent->start(id, {"--role", "agent", "--url", url, "--password", kPeerPassword}, f_.net().b());

    const auto causeSays = [&](const QString& part) {
        return [&agent, part] {
            const QJsonObject s = agent->state();
            return !s.value("online").toBool() && s.value("cause").toString().contains(part);
        };
    };
    if (present) {
        const QString part =
            clock ? QStringLiteral("本机时钟不对（本机日期 %1）")
                        .arg(QDate::currentDate().addDays(-kDaysBehind).toString("yyyy-MM-dd"))
                  : QStringLiteral("找不到服务器 %1").arg(QLatin1String(TestCa::kServerName));
        QVERIFY2(agent->waitFor(causeSays(part), kPeerWaitMs),
                 qPrintable(agent->state().value("cause").toString()));
        const QJsonObject s = agent->state();
        QCOMPARE(s.value("status").toString(), QStringLiteral("● 未连接"));
        qInfo("the window says: %s", qPrintable(s.value("cause").toString()));
        // The cause goes away.
        QVERIFY(clock ? overwrite(offsetFile, "+0\n") : overwrite(hosts, hostsLine().toUtf8()));
    }
    QElapsedTimer sinceMended;
    sinceMended.start();
    QVERIFY(agent->waitOnline(f_.server(), kComesOnlineMs));
    qInfo("online %lld ms after the cause went", sinceMended.elapsed());
    const QJsonObject s = agent->state();
    QCOMPARE(s.value("status").toString(), QStringLiteral("● 在线待命"));
    QCOMPARE(s.value("cause").toString(), QString());
    // The controls never showed a cause.
    if (!present) {
        for (const QJsonObject& e : agent->eventsNamed("cause"))
            QVERIFY2(e.value("cause").toString().isEmpty(),
                     qPrintable(e.value("cause").toString()));
    }
    f_.keep(std::move(agent));
}

VEXORA_TEST_DESKTOP_MAIN(TestSessionOfflineCause)
#include "tst_SessionOfflineCause.moc"
