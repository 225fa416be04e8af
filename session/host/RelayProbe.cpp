#include "session/host/RelayProbe.h"

namespace vexora {

bool RelayProbe::stalled(std::int64_t nowMs) const {
    if (!lastAnswerMs_ || !lastPingMs_)
        return false;
    return nowMs - *lastPingMs_ <= kSilenceMs && nowMs - *lastAnswerMs_ > kSilenceMs;
}

}  // namespace vexora
