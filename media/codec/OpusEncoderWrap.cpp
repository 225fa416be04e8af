#include "media/codec/OpusEncoderWrap.h"

#include "media/codec/OpusEncImpl.h"

#include <opus.h>

namespace vexora {

std::unique_ptr<OpusEncoderWrap> OpusEncoderWrap::create(int bitrate) {
    int error = OPUS_OK;
    OpusEncoder* state = opus_encoder_create(kSampleRate, 1, OPUS_APPLICATION_AUDIO, &error);
    if (error != OPUS_OK) {
        if (state)
            opus_encoder_destroy(state);
        return nullptr;
    }
    if (!state)
        return nullptr;
    // Results are not checked: a refused setting leaves libopus's working default.
    opus_encoder_ctl(state, OPUS_SET_BITRATE(bitrate));
    opus_encoder_ctl(state, OPUS_SET_SIGNAL(OPUS_SIGNAL_MUSIC));
    opus_encoder_ctl(state, OPUS_SET_VBR(1));
    return std::make_unique<OpusEncImpl>(state);
}

}  // namespace vexora
