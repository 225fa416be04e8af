// Media frames as a viewer receives them (over the direct path or unwrapped
// from the relay): the reader must stay inside the bytes, and the builders
// must write back exactly the frame the reader saw.
#include "session/MediaFrame.h"
#include "tests/fuzz/FuzzCheck.h"

#include <cstring>

using namespace vexora;

namespace {

std::uint32_t le32(const uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

void expectSame(const QByteArray& built, const uint8_t* data, size_t size) {
    fuzz::check(size_t(built.size()) == size && std::memcmp(built.constData(), data, size) == 0,
                "the builder writes back the frame read");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const MediaFrame m(data, size);
    const bool valid = m.valid();
    const bool video = m.isVideo(), audio = m.isAudio(), jpeg = m.isJpeg();
    fuzz::check(int(video) + int(audio) + int(jpeg) == int(valid),
                "a valid frame is of exactly one kind, an invalid one of none");
    fuzz::check(
        m.payloadSize() == (size >= MediaFrame::kHeaderSize ? size - MediaFrame::kHeaderSize : 0),
        "the payload is what follows the header");
    const size_t frames = m.pcmFrames();
    fuzz::check(frames * size_t(audio ? m.audioChannels() : 1) * 2 <= m.payloadSize(),
                "the PCM frames lie inside the payload");
    if (video) {
        expectSame(MediaFrame::video(m.payload(), m.payloadSize(), le32(data + 1), le32(data + 5)),
                   data, size);
    } else if (audio) {
        fuzz::check(m.audioRate() % 100 == 0 && m.audioChannels() >= 1,
                    "rate in hundreds, at least one channel");
        expectSame(MediaFrame::audio(m.kind(), m.audioRate(), data[3], data[4], le32(data + 5),
                                     m.payload(), m.payloadSize()),
                   data, size);
    }
    return 0;
}
