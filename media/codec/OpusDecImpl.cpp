#include "media/codec/OpusDecImpl.h"

#include <opus.h>

namespace vexora {

void OpusDecImpl::Deleter::operator()(OpusDecoder* state) const {
    opus_decoder_destroy(state);
}

OpusDecImpl::OpusDecImpl(OpusDecoder* state) : state_(state) {}

int OpusDecImpl::decode(const std::uint8_t* data, int length, float* pcm, int maxFrames) {
    if (!state_ || !pcm || maxFrames < 1)
        return -1;
    // Without a packet libopus conceals the loss from its own state.
    return opus_decode_float(state_.get(), data, data ? length : 0, pcm, maxFrames, 0);
}

}  // namespace vexora
