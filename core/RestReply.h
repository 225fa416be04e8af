#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QString>

#include <functional>

namespace vexora {

// One finished REST request as handed to the caller's callback.
struct RestReply {
    int status = 0;   // HTTP status; 0 when no HTTP answer arrived
    bool ok = false;  // 200 <= status <= 299
    QJsonValue json;  // the body when it is a JSON object or array, else null
    QByteArray body;
    QString error;  // empty when ok
};

using RestCallback = std::function<void(const RestReply&)>;

}  // namespace vexora
