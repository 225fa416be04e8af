/*
 * Turns the REST reply to an enrolment into a RegisterReply, reading each field by its type and
 * deciding success from the status and the two identity fields.
 */
#include "agent/RegisterReply.h"

#include <QJsonObject>

namespace vexora {
namespace {

// A missing key, or a value that is not a string (such as a number or null), gives an empty string
// rather than converted text.
QString str(const QJsonObject& o, const char* key) {
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isString() ? v.toString() : QString();
}

}  // namespace

RegisterReply RegisterReply::parse(const RestReply& reply) {
    RegisterReply r;
    const QJsonObject obj = reply.json.toObject();
    r.deviceId = str(obj, "device_id");
    r.deviceToken = str(obj, "device_token");
    r.fixedPassword = str(obj, "fixed_password");
    // A missing or non-object "cafe" reads as an empty object, so the name comes out empty.
    r.cafeName = str(obj.value(QLatin1String("cafe")).toObject(), "name");
    r.wsUrl = str(obj, "ws_url");
    const QJsonValue hide = obj.value(QLatin1String("hide_tray"));
    r.hideTray = hide.isBool() && hide.toBool();
    r.ok = reply.ok && !r.deviceId.isEmpty() && !r.deviceToken.isEmpty();
    if (!r.ok)
        r.error = reply.ok || reply.error.isEmpty() ? QStringLiteral("注册失败") : reply.error;
    return r;
}

}  // namespace vexora
