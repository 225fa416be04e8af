/*
 * Makes AudioPlayer::create() return a new PulseAudio player on every call.
 */
#include "media/audio/AudioPlayer.h"

#include "media/audio/PulseAudioPlayer.h"

namespace vexora {

std::unique_ptr<AudioPlayer> AudioPlayer::create() {
    return std::make_unique<PulseAudioPlayer>();
}

}  // namespace vexora
