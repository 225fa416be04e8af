#include "session/host/AccessPolicy.h"

namespace vexora {

void AccessPolicy::set(bool acceptCalls, const QString& devicePassword) {
    acceptCalls_ = acceptCalls;
    devicePassword_ = devicePassword;
}

AccessPolicy::Decision AccessPolicy::decide(bool authzVerified, const QString& password) const {
    if (!acceptCalls_)
        return {false, QStringLiteral("denied_by_user")};
    if (authzVerified)
        return {true, {}};
    // No fixed password means no password opens the device, the empty one included.
    if (!devicePassword_.isEmpty() && password == devicePassword_)
        return {true, {}};
    return {false, QStringLiteral("wrong_password")};
}

}  // namespace vexora
