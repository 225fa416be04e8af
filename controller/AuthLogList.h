#pragma once

#include <QJsonValue>
#include <QObject>
#include <QString>

class QTreeWidget;

namespace vexora {

class CtlWindow;
class RestClient;

// The authorisation-log tab: reloads the operator's own recent remote-access
// authorisations from the server as a whole and shows them as sent. A reply
// counts only for the login that asked and only when no newer request of it
// has been applied, so a late answer cannot bring back old or foreign rows.
//
// Threads: GUI thread only.
class AuthLogList : public QObject {
    Q_OBJECT
public:
    AuthLogList(CtlWindow* window, RestClient* rest, QTreeWidget* tree);

    // Sends one request while logged in; nothing otherwise.
    void refresh();

    // The label of a "method" key; an unknown key is shown as sent.
    static QString methodLabel(const QString& method);
    // The "时间" cell of a "ts" value: empty unless it is a finite number
    // whose whole seconds fit 64 bits and are at least 1.
    static QString timeCell(const QJsonValue& ts);

private:
    void apply(const QJsonValue& json);

    CtlWindow* window_;
    RestClient* rest_;
    QTreeWidget* tree_;
    quint64 sent_ = 0;     // requests sent so far
    quint64 applied_ = 0;  // the newest request whose reply filled the list
};

}  // namespace vexora
