/*
 * Builds media records and reads received ones. Builders write the kind byte, an eight-byte header
 * and the payload. A MediaFrame checks the kind and decodes the audio header fields. pcm turns
 * float samples into 16-bit little-endian and wraps them through audio.
 */
#include "session/MediaFrame.h"

#include <cmath>

namespace vexora {

namespace {

// This writes the low `bytes` bytes of v, least significant first.
void putLe(QByteArray& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.append(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

QByteArray MediaFrame::video(const uint8_t* accessUnit, size_t length, uint32_t width,
                             uint32_t height) {
    QByteArray out;
    out.reserve(static_cast<qsizetype>(kHeaderSize + length));
    out.append(static_cast<char>(MediaKind::H264));
    putLe(out, width, 4);
    putLe(out, height, 4);
    out.append(reinterpret_cast<const char*>(accessUnit), static_cast<qsizetype>(length));
    return out;
}

QByteArray MediaFrame::audio(MediaKind kind, int rate, int channels, int bitsPerSample,
                             uint32_t frames, const uint8_t* payload, size_t length) {
    QByteArray out;
    out.reserve(static_cast<qsizetype>(kHeaderSize + length));
    out.append(static_cast<char>(kind));
    // The rate is stored in hundreds of hertz, truncated: 44100 becomes 441 and reads back as
    // 44100, but 22050 becomes 220 and reads back as 22000.
    putLe(out, static_cast<uint16_t>(rate / 100), 2);
    out.append(static_cast<char>(channels));
    out.append(static_cast<char>(bitsPerSample));
    putLe(out, frames, 4);
    out.append(reinterpret_cast<const char*>(payload), static_cast<qsizetype>(length));
    return out;
}

int16_t MediaFrame::pcmSample(float x) {
    if (std::isnan(x))  // a cast of NaN to an integer is undefined; silence instead
        return 0;
    if (x > 1.0f)
        return 32767;
    if (x < -1.0f)
        return -32767;
    // Example: 0.5f gives 16383 (16383.5 truncated), and -1.0f gives -32767, never -32768.
    return static_cast<int16_t>(x * 32767.0f);
}

QByteArray MediaFrame::pcm(const float* samples, int frames, int channels, int rate) {
    const size_t count = static_cast<size_t>(frames) * static_cast<size_t>(channels);
    QByteArray body;
    body.reserve(static_cast<qsizetype>(count * 2));
    for (size_t i = 0; i < count; ++i) {
        // The cast keeps the two's-complement bits, so -1 is written as FF FF.
        const uint16_t s = static_cast<uint16_t>(pcmSample(samples[i]));
        body.append(static_cast<char>(s & 0xFF));
        body.append(static_cast<char>(s >> 8));
    }
    return audio(MediaKind::Pcm, rate, channels, 16, static_cast<uint32_t>(frames),
                 reinterpret_cast<const uint8_t*>(body.constData()), count * 2);
}

bool MediaFrame::valid() const {
    if (!data_ || length_ < kHeaderSize)
        return false;
    // Any other value in byte 0 is an unknown kind, which makes the frame invalid.
    switch (kind()) {
        case MediaKind::JpegLegacy:
        case MediaKind::H264:
        case MediaKind::Jpeg:
        case MediaKind::Pcm:
        case MediaKind::Opus:
            return true;
    }
    return false;
}

bool MediaFrame::isJpeg() const {
    return valid() && (kind() == MediaKind::JpegLegacy || kind() == MediaKind::Jpeg);
}

bool MediaFrame::isAudio() const {
    return valid() && (kind() == MediaKind::Pcm || kind() == MediaKind::Opus);
}

int MediaFrame::audioRate() const {
    if (!isAudio())
        return 0;
    // Example: rate bytes 0x89 0x01 give 393 × 100 = 39300.
    return (data_[1] | (data_[2] << 8)) * 100;
}

int MediaFrame::audioChannels() const {
    if (!isAudio())
        return 0;
    return data_[3] == 0 ? 1 : data_[3];
}

size_t MediaFrame::pcmFrames() const {
    if (!isAudio())
        return 0;
    // Only whole 16-bit frames count: 10 payload bytes on two channels give 2 frames, and the 2
    // leftover bytes are ignored.
    return payloadSize() / (static_cast<size_t>(audioChannels()) * 2);
}

}  // namespace vexora
