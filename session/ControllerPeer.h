#pragma once

#include <QString>

namespace vexora {

// One controller of a hosted session besides the primary one.
struct ControllerPeer {
    QString peerId;
    QString callId;
    bool viewOnly = false;
};

}  // namespace vexora
