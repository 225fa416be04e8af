// A session's start while the name server drops every query, as when a
// café's DNS is down, and the server hands out its UDP relay by a name: two
// session peer processes (the programs' real windows) in network namespaces
// whose resolv.conf names a server that swallows every query. Each program's
// windows are pinged with _NET_WM_PING, as a window manager pings them, from
// the call until the relay's look-up has given up. Neither goes silent for
// long, and the picture comes; the control hands out the relay by address.
#include "tests/session/fixtures/PeersFixture.h"
#include "tests/support/DesktopFixture.h"
#include "tests/support/WindowPing.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QNetworkDatagram>
#include <QUdpSocket>
#include <QtTest>

#include <memory>

using namespace vexora;
using namespace vexora::test;

namespace {

// What a window manager allows before it calls a program hung is a few
// seconds; the bound is one. A loaded sanitizer build answers within
// tens of ms; a GUI thread that waits for the name server is held for the
// resolver's time-outs (5 s a try).
constexpr qint64 kSilenceBoundMs = 1000;
// Long enough for the relay's look-up to give up (8 s) with room to spare.
constexpr int kWatchMs = 14000;
const QString kRelayName = QStringLiteral("relay.vexora-test.invalid");

}  // namespace

class TestSessionStartSilence : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init() { QVERIFY(f_.beforeCase()); }
    void cleanup();
    void windowsAnswerWhileTheRelayNameHangs_data();
    void windowsAnswerWhileTheRelayNameHangs();

private:
    // Pictures the viewer decoded so far; -1 when it did not answer.
    qint64 viewerDecoded(SessionPeerProcess& ctl);
    bool writeResolvConf(const QString& ns);

    PeersFixture f_;
    std::unique_ptr<QUdpSocket> swallower_;
    QStringList resolvDirs_;
    std::unique_ptr<WindowPing> ping_;
};

void TestSessionStartSilence::initTestCase() {
    VEXORA_SET_UP_OR_SKIP(f_);
    // A name server that reads every query and answers none, where both
    // namespaces reach it (the hub).
    swallower_ = std::make_unique<QUdpSocket>();
    QVERIFY(swallower_->bind(QHostAddress(QString::fromLatin1(NetnsFixture::kHubAddress)), 53));
    connect(swallower_.get(), &QUdpSocket::readyRead, this, [this] {
        while (swallower_->hasPendingDatagrams())
            swallower_->receiveDatagram();
    });
    QVERIFY(writeResolvConf(f_.net().a()));
    QVERIFY(writeResolvConf(f_.net().b()));
    ping_ = std::make_unique<WindowPing>();
    QVERIFY2(ping_->error().isEmpty(), qPrintable(ping_->error()));
}

void TestSessionStartSilence::cleanupTestCase() {
    ping_.reset();
    f_.tearDown();
    for (const QString& dir : resolvDirs_)
        QDir(dir).removeRecursively();
}

void TestSessionStartSilence::cleanup() {
    f_.afterCase();
}

bool TestSessionStartSilence::writeResolvConf(const QString& ns) {
    // "ip netns exec" mounts the files of /etc/netns/<name>/ over /etc.
    const QString dir = QStringLiteral("/etc/netns/") + ns;
    if (!QDir().mkpath(dir))
        return false;
    resolvDirs_.append(dir);
    QFile f(dir + QStringLiteral("/resolv.conf"));
    return f.open(QIODevice::WriteOnly) &&
           f.write(QByteArray("nameserver ") + NetnsFixture::kHubAddress + "\n") > 0;
}

qint64 TestSessionStartSilence::viewerDecoded(SessionPeerProcess& ctl) {
    const int from = ctl.eventCount();
    ctl.command(peerCommand("stats"));
    const QJsonObject e = ctl.waitEvent(QStringLiteral("stats"), {}, from, 5000);
    return e.isEmpty() ? -1 : e.value("stats").toObject().value("decoded").toInteger();
}

void TestSessionStartSilence::windowsAnswerWhileTheRelayNameHangs_data() {
    QTest::addColumn<bool>("named");
    QTest::newRow("relay named, name server drops queries") << true;
    QTest::newRow("control: relay by address") << false;
}

void TestSessionStartSilence::windowsAnswerWhileTheRelayNameHangs() {
    QFETCH(bool, named);
    const QString relayHost = named ? kRelayName : QString::fromLatin1(NetnsFixture::kHubAddress);
    QVERIFY(f_.server().setRelayOverride({{"host", relayHost}}));
    auto agent = f_.startPeer("agent", "b", {"--password", kPeerPassword});
    QVERIFY(agent);
    auto ctl = f_.startPeer("ctl", "a");
    QVERIFY(ctl);
    for (SessionPeerProcess* p : {agent.get(), ctl.get()}) {
        p->command(peerCommand("show"));
        ping_->watch(p->pid());
    }
    QTRY_VERIFY_WITH_TIMEOUT(ping_->answers(agent->pid()) > 0 && ping_->answers(ctl->pid()) > 0,
                             kPeerWaitMs);
    ping_->restart(agent->pid());
    ping_->restart(ctl->pid());
    QElapsedTimer clock;
    clock.start();
    QVERIFY(f_.connectPeers(*ctl, *agent));
    qint64 pictureMs = -1;
    while (pictureMs < 0 && clock.elapsed() < kPeerWaitMs) {
        if (viewerDecoded(*ctl) > 0)
            pictureMs = clock.elapsed();
        else
            QTest::qWait(100);
    }
    const QString gaveUp = QStringLiteral("[P2P] relay host unresolved: ") + kRelayName;
    while (
        clock.elapsed() < kWatchMs ||
        (named && !(agent->logged(gaveUp) && ctl->logged(gaveUp)) && clock.elapsed() < kPeerWaitMs))
        QTest::qWait(100);
    const qint64 agentSilence = ping_->longestSilenceMs(agent->pid());
    const qint64 ctlSilence = ping_->longestSilenceMs(ctl->pid());
    qInfo(
        "relay %s: picture after %lld ms; longest silence: agent %lld ms (%d answers), "
        "controller %lld ms (%d answers)",
        qPrintable(relayHost), pictureMs, agentSilence, ping_->answers(agent->pid()), ctlSilence,
        ping_->answers(ctl->pid()));
    QVERIFY2(pictureMs >= 0, "no picture at the controller");
    if (named) {
        // The relay was named and its name did hang: what this case is about.
        QVERIFY(agent->logged(gaveUp));
        QVERIFY(ctl->logged(gaveUp));
    } else {
        QVERIFY(!agent->logged(QStringLiteral("relay host unresolved")));
    }
    QVERIFY2(agentSilence < kSilenceBoundMs, qPrintable(QString::number(agentSilence)));
    QVERIFY2(ctlSilence < kSilenceBoundMs, qPrintable(QString::number(ctlSilence)));
    f_.keep(std::move(agent));
    f_.keep(std::move(ctl));
}

VEXORA_TEST_DESKTOP_MAIN(TestSessionStartSilence)
#include "tst_SessionStartSilence.moc"
