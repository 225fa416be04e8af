#include "media/codec/OpusDecoderWrap.h"

#include "media/codec/OpusDecImpl.h"

#include <opus.h>

namespace vexora {

std::unique_ptr<OpusDecoderWrap> OpusDecoderWrap::create() {
    int error = OPUS_OK;
    OpusDecoder* state = opus_decoder_create(kSampleRate, 1, &error);
    if (error != OPUS_OK) {
        if (state)
            opus_decoder_destroy(state);
        return nullptr;
    }
    if (!state)
        return nullptr;
    return std::make_unique<OpusDecImpl>(state);
}

}  // namespace vexora
