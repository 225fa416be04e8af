#pragma once

#include <QByteArray>

#include <cstddef>
#include <cstdint>

namespace vexora {

// Kinds of media frame (byte 0).
enum class MediaKind : uint8_t {
    JpegLegacy = 0x01,  // never written; the reader only reports it
    H264 = 0x02,
    Jpeg = 0x03,  // never written; the reader only reports it
    Pcm = 0x10,
    Opus = 0x11,
};

// One media record sent to a viewer: kind, an 8-byte kind-specific header (little-endian)
// and the payload. Builders make the bytes; an object is a read-only view of received bytes,
// which must outlive it.
class MediaFrame {
public:
    static constexpr size_t kHeaderSize = 9;

    // Video: u32 width, u32 height, then one Annex-B access unit.
    static QByteArray video(const uint8_t* accessUnit, size_t length, uint32_t width,
                            uint32_t height);
    // Audio (kind Pcm or Opus): u16 rate / 100, u8 channels, u8 bits, u32 sample frames,
    // then the payload.
    static QByteArray audio(MediaKind kind, int rate, int channels, int bitsPerSample,
                            uint32_t frames, const uint8_t* payload, size_t length);
    // 16-bit PCM of interleaved float samples.
    static QByteArray pcm(const float* samples, int frames, int channels, int rate);
    // A float sample as signed 16 bits: clipped to +-32767, scaled, truncated towards zero.
    static int16_t pcmSample(float x);

    MediaFrame(const uint8_t* data, size_t length) : data_(data), length_(length) {}

    // At least the header and a kind this system knows.
    bool valid() const;
    MediaKind kind() const { return static_cast<MediaKind>(data_[0]); }
    bool isVideo() const { return valid() && kind() == MediaKind::H264; }
    bool isJpeg() const;
    bool isAudio() const;

    const uint8_t* payload() const { return data_ + kHeaderSize; }
    size_t payloadSize() const { return length_ >= kHeaderSize ? length_ - kHeaderSize : 0; }

    // Audio only: rate field x 100, channel byte (0 counts as 1), and the number of whole
    // PCM frames in the payload (the header's own frame count is not trusted).
    int audioRate() const;
    int audioChannels() const;
    size_t pcmFrames() const;

private:
    const uint8_t* data_;
    size_t length_;
};

}  // namespace vexora
