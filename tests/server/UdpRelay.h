#pragma once

#include "tests/server/RelayDropRules.h"

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QTimer>

#include <map>
#include <random>

class QUdpSocket;

namespace vexora::testserver {

// The UDP relay: two endpoints that sent a relay hello with the same issued
// token are paired, and every other datagram from one reaches the other
// unchanged. Hellos get no answer. Impairment (loss, delay with jitter,
// reordering), drawn from a seeded generator, stands in for the kernel's netem;
// drop rules (RelayDropRules), applied before it, lose chosen datagrams.
class UdpRelay : public QObject {
    Q_OBJECT
public:
    struct Impairment {
        double loss = 0.0;     // share of forwarded datagrams dropped, 0..1
        int delayMs = 0;       // added to every forwarded datagram
        int jitterMs = 0;      // plus a uniform 0..jitterMs
        double reorder = 0.0;  // share held back by reorderMs more, so later ones overtake
        int reorderMs = 20;
        quint32 seed = 1;
    };

    explicit UdpRelay(QObject* parent = nullptr);

    quint16 start(const QHostAddress& address, quint16 port);
    QString host() const { return address_.toString(); }
    quint16 port() const { return port_; }

    // A fresh random token that the relay will accept in hellos.
    QByteArray issueToken();

    void setImpairment(const Impairment& imp);
    static Impairment impairmentFromJson(const QJsonObject& o);
    // See RelayDropRules::set.
    bool setDropRules(const QJsonObject& o, QString* error) { return drops_.set(o, error); }
    QJsonObject stats() const;

private:
    struct Endpoint {
        QHostAddress address;
        quint16 port = 0;
        bool operator==(const Endpoint& o) const { return address == o.address && port == o.port; }
    };
    struct Pending {
        QByteArray data;
        Endpoint to;
    };

    void onReadyRead();
    void handleHello(const Endpoint& from, const QByteArray& token);
    void relay(const Endpoint& from, const QByteArray& datagram);
    void schedule(qint64 dueMs, Pending p);
    void onDue();
    static QString key(const Endpoint& e);

    QUdpSocket* socket_ = nullptr;
    QHostAddress address_;
    quint16 port_ = 0;
    QSet<QByteArray> issued_;
    QHash<QByteArray, QList<Endpoint>> sessions_;  // token -> up to two endpoints
    QHash<QString, QByteArray> tokenOf_;           // endpoint -> token
    Impairment imp_;
    RelayDropRules drops_;
    std::mt19937 rng_{1};
    QElapsedTimer clock_;
    std::multimap<qint64, Pending> queue_;  // due time (ms on clock_) -> datagram
    QTimer dueTimer_;
    quint64 forwarded_ = 0;
    quint64 dropped_ = 0;
    quint64 reordered_ = 0;
    quint64 hellos_ = 0;
    quint64 unpaired_ = 0;
};

}  // namespace vexora::testserver
