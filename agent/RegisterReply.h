#pragma once

#include "core/RestReply.h"

#include <QString>

namespace vexora {

// What the agent keeps from the server's answer to an enrolment. Strings count
// only as JSON strings and "hide_tray" only as a JSON bool; anything else reads
// as empty or false.
struct RegisterReply {
    bool ok = false;
    QString error;  // shown in the setup page on failure; never empty then
    QString deviceId;
    QString deviceToken;
    QString fixedPassword;
    QString cafeName;
    QString wsUrl;
    bool hideTray = false;

    // Success needs an ok status and non-empty "device_id" and "device_token":
    // without the token the computer could never sign in, so that is a failure too.
    static RegisterReply parse(const RestReply& reply);
};

}  // namespace vexora
