/*
 * Opens PulseAudio simple-API streams from a PulseStreamSpec. Both public openers go through one
 * function. That function builds a 32-bit little-endian float sample format, validates it,
 * converts millisecond buffer targets into byte counts and turns any failure into readable text.
 */
#include "media/audio/PulseSimple.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <cstdint>

namespace vexora {

namespace {

// All bits set; in pa_buffer_attr this value tells the library to choose the field itself.
constexpr std::uint32_t kLibraryChoice = static_cast<std::uint32_t>(-1);

std::uint32_t msToBytes(const PulseStreamSpec& params, int ms) {
    if (ms <= 0)
        return kLibraryChoice;
    // Bytes for ms milliseconds of float frames, for example 48000 Hz x 1 channel x 4 bytes x 20
    // ms / 1000 = 3840; a result of zero, or one not below the sentinel, falls back to the
    // library's choice.
    const std::uint64_t bytes = static_cast<std::uint64_t>(params.sampleRate) *
                                static_cast<std::uint64_t>(params.channels) * sizeof(float) *
                                static_cast<std::uint64_t>(ms) / 1000;
    return bytes > 0 && bytes < kLibraryChoice ? static_cast<std::uint32_t>(bytes) : kLibraryChoice;
}

PulseSimplePtr openStream(const PulseStreamSpec& params, pa_stream_direction_t direction,
                          std::string& error) {
    error.clear();
    pa_sample_spec ss{};
    ss.format = PA_SAMPLE_FLOAT32LE;
    // An out-of-range rate or channel count becomes 0, which pa_sample_spec_valid rejects, and the
    // error then names the values that were asked for.
    ss.rate = params.sampleRate > 0 ? static_cast<std::uint32_t>(params.sampleRate) : 0;
    ss.channels = params.channels > 0 && params.channels <= static_cast<int>(PA_CHANNELS_MAX)
                      ? static_cast<std::uint8_t>(params.channels)
                      : 0;
    const char* what = direction == PA_STREAM_RECORD ? "record" : "playback";
    if (!pa_sample_spec_valid(&ss)) {
        error = std::string("PulseAudio ") + what + " stream: invalid sample format (" +
                std::to_string(params.sampleRate) + " Hz, " + std::to_string(params.channels) +
                " channels)";
        return nullptr;
    }
    // Only the target length and the fragment size are set from the spec; every other field is
    // left to the library.
    pa_buffer_attr attr;
    attr.maxlength = kLibraryChoice;
    attr.tlength = msToBytes(params, params.targetLengthMs);
    attr.prebuf = kLibraryChoice;
    attr.minreq = kLibraryChoice;
    attr.fragsize = msToBytes(params, params.fragmentMs);
    int err = 0;
    pa_simple* s = pa_simple_new(nullptr, "Vexora", direction, params.device, params.streamName,
                                 &ss, nullptr, &attr, &err);
    if (!s) {
        error = std::string("PulseAudio ") + what + " stream \"" + params.streamName + "\" on " +
                (params.device ? params.device : "the default device") + ": " + pa_strerror(err);
    }
    // A null stream returns with error filled in; a non-null one returns with error cleared at the
    // top.
    return PulseSimplePtr(s);
}

}  // namespace

// Accepts null, so a PulseSimplePtr from a failed open can be reset or destroyed without a check.
void PulseSimpleDeleter::operator()(pa_simple* stream) const {
    if (stream)
        pa_simple_free(stream);
}

PulseSimplePtr openPulseRecord(const PulseStreamSpec& params, std::string& error) {
    return openStream(params, PA_STREAM_RECORD, error);
}

PulseSimplePtr openPulsePlayback(const PulseStreamSpec& params, std::string& error) {
    return openStream(params, PA_STREAM_PLAYBACK, error);
}

}  // namespace vexora
