#include "media/codec/OpusEncImpl.h"

#include <opus.h>

namespace vexora {

void OpusEncImpl::Deleter::operator()(OpusEncoder* state) const {
    opus_encoder_destroy(state);
}

OpusEncImpl::OpusEncImpl(OpusEncoder* state) : state_(state) {}

bool OpusEncImpl::encode(const float* pcm, int frames, std::vector<std::uint8_t>& out) {
    if (!state_ || !pcm || frames < 1)
        return false;
    out.resize(kMaxPacketBytes);
    const opus_int32 n = opus_encode_float(state_.get(), pcm, frames, out.data(), kMaxPacketBytes);
    if (n < 0) {
        out.clear();
        return false;
    }
    out.resize(static_cast<size_t>(n));
    return true;
}

}  // namespace vexora
