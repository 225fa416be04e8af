/*
 * Makes AudioCapture::create() return a new PulseAudio recorder on every call.
 */
#include "media/audio/AudioCapture.h"

#include "media/audio/PulseAudioCapture.h"

namespace vexora {

std::unique_ptr<AudioCapture> AudioCapture::create() {
    return std::make_unique<PulseAudioCapture>();
}

}  // namespace vexora
