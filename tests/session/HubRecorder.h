#pragma once

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

namespace vexora {
class SessionHub;
}

namespace vexora::test {

// Everything a session hub reports, in order.
class HubRecorder : public QObject {
    Q_OBJECT
public:
    explicit HubRecorder(SessionHub* hub);

    QList<QStringList> started;   // peer, peer_name, mode
    QStringList ended;            // reasons
    QList<QStringList> rejected;  // peer, reason
    QStringList invites;
    QList<QPair<QString, QJsonObject>> serverMessages;
    QStringList lines;

    int logCount(const QString& part) const;
    bool logged(const QString& part) const { return logCount(part) > 0; }
    bool waitLogged(const QString& part, int ms = 20000) const;
    // Until the hub has logged a push_msg of `text` from `from`: shown from a
    // session peer, by its length from anyone else.
    bool waitPushLogged(const QString& from, const QString& text, int ms = 20000) const;
    void clear();
};

}  // namespace vexora::test
