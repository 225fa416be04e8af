#pragma once

#include <QJsonValue>

namespace vexora {

// A JSON number from the server or a peer (an id, a time) truncated to a
// 64-bit integer; 0 when it is missing, not a number, not finite or outside
// the 64-bit range (converting such a double is undefined behaviour).
qint64 jsonInt64(const QJsonValue& v);

}  // namespace vexora
