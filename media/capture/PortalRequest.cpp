#include "media/capture/PortalRequest.h"

namespace vexora {

void PortalRequest::onResponse(uint code, const QVariantMap& results) {
    code_ = code;
    results_ = results;
    answered_ = true;
    loop_.quit();
}

}  // namespace vexora
