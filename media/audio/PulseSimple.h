#pragma once

#include <memory>
#include <string>

struct pa_simple;

namespace vexora {

// Owns one PulseAudio simple-API stream; frees it with pa_simple_free.
struct PulseSimpleDeleter {
    void operator()(pa_simple* stream) const;
};
using PulseSimplePtr = std::unique_ptr<pa_simple, PulseSimpleDeleter>;

// What a stream of application "Vexora" with 32-bit float samples needs besides
// its direction. Zero buffer sizes leave the library's choice.
struct PulseStreamSpec {
    const char* streamName = nullptr;
    const char* device = nullptr;  // null: the server's default
    int sampleRate = 48000;
    int channels = 1;
    int fragmentMs = 0;      // recording: bytes per delivery
    int targetLengthMs = 0;  // playback: amount kept queued at the server
};

// Opens a stream on the default server; null with `error` set when that fails.
PulseSimplePtr openPulseRecord(const PulseStreamSpec& params, std::string& error);
PulseSimplePtr openPulsePlayback(const PulseStreamSpec& params, std::string& error);

}  // namespace vexora
