/*
 * Runs coturn's turnserver in STUN-only mode on a given address and a port that was free a moment
 * earlier, and waits until it answers a real Binding request. start() tries up to five fresh
 * ports, each with a 30 s deadline, and stops the process between tries. On failure, error_
 * carries the tail of the server's log. The process is killed if the test process dies, and is
 * stopped by stop() or the destructor.
 */
#include "tests/support/StunServerFixture.h"
#include "tests/support/StopProcess.h"

#include "core/p2p/StunMessage.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QStandardPaths>
#include <QThread>
#include <QUdpSocket>

namespace vexora::test {
namespace {

constexpr int kStartTimeoutMs = 30000;

// A UDP port that is free on `address` right now.
quint16 freePort(const QHostAddress& address) {
    QUdpSocket s;
    return s.bind(address, 0) ? s.localPort() : 0;
}

}  // namespace

StunServerFixture::~StunServerFixture() {
    stop();
}

bool StunServerFixture::start(const QString& address) {
    // Any earlier server is stopped first, so start() can be called again on the same fixture.
    stop();
    const QString program = QStandardPaths::findExecutable(QStringLiteral("turnserver"));
    if (program.isEmpty()) {
        error_ = QStringLiteral("turnserver (coturn) is not installed; run scripts/deps");
        return false;
    }
    // One temporary folder serves every attempt and holds the pid file, the user database and the
    // log.
    dir_ = std::make_unique<QTemporaryDir>();
    address_ = address;
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = freePort(QHostAddress(address));
        if (port_ == 0) {
            error_ = QStringLiteral("no free UDP port on %1").arg(address);
            return false;
        }
        const QString d = dir_->path();
        proc_ = std::make_unique<QProcess>();
        proc_->setProcessChannelMode(QProcess::MergedChannels);
        proc_->setWorkingDirectory(d);
        dieWithParent(*proc_);
        proc_->start(program, {QStringLiteral("-n"), QStringLiteral("--stun-only"),
                               QStringLiteral("--no-cli"), QStringLiteral("--no-tls"),
                               QStringLiteral("--no-dtls"), QStringLiteral("--listening-ip"),
                               address, QStringLiteral("--listening-port"), QString::number(port_),
                               QStringLiteral("--pidfile"), d + QStringLiteral("/turnserver.pid"),
                               QStringLiteral("--userdb"), d + QStringLiteral("/turndb"),
                               QStringLiteral("--log-file"), d + QStringLiteral("/turnserver.log"),
                               QStringLiteral("--simple-log"), QStringLiteral("--no-stdout-log")});
        const QDeadlineTimer deadline(kStartTimeoutMs);
        // Polls every 100 ms until the server answers, the process exits or the deadline passes;
        // an early exit ends this attempt at once.
        while (proc_->state() != QProcess::NotRunning && !deadline.hasExpired()) {
            if (answers())
                return true;
            QThread::msleep(100);
        }
        stop();
    }
    // Every attempt writes to the same log path, so its last 2000 bytes are reported.
    QFile log(dir_->path() + QStringLiteral("/turnserver.log"));
    log.open(QIODevice::ReadOnly);
    error_ = QStringLiteral("turnserver did not answer on %1: %2")
                 .arg(address, QString::fromLocal8Bit(log.readAll().right(2000)));
    return false;
}

bool StunServerFixture::answers() const {
    QUdpSocket s;
    if (!s.bind(QHostAddress(address_), 0))
        return false;
    const auto tx = StunMessage::newTransactionId();
    const auto request = StunMessage::bindingRequest(tx);
    s.writeDatagram(reinterpret_cast<const char*>(request.data()), qint64(request.size()),
                    QHostAddress(address_), port_);
    // Each probe waits at most 300 ms for a reply; no reply just means not ready yet.
    if (!s.waitForReadyRead(300))
        return false;
    QByteArray reply(1500, '\0');
    const qint64 n = s.readDatagram(reply.data(), reply.size());
    quint32 ip = 0;
    quint16 port = 0;
    // Ready only when the reply parses as a Binding response to this transaction with a mapped
    // address; the mapped ip and port are then discarded.
    return n > 0 && StunMessage::parseBindingResponse(
                        reinterpret_cast<const std::uint8_t*>(reply.constData()), std::size_t(n),
                        tx, &ip, &port) == StunMessage::Result::Mapped;
}

void StunServerFixture::stop() {
    if (!proc_)
        return;
    stopProcess(*proc_);
    proc_.reset();
}

}  // namespace vexora::test
