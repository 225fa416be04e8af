// The SEI reader on received access units, and the writer on access units the
// reader has seen: what a sender embeds, a receiver must read back.
#include "media/codec/H264Sei.h"
#include "tests/fuzz/FuzzCheck.h"

using namespace vexora;

namespace {

// Any SEI NAL at all: a hostile unit can make one that swallows the inserted
// NAL's first bytes (a NAL ending in a zero byte, which real streams lack).
bool hasSeiNal(const std::uint8_t* data, std::size_t size) {
    for (std::size_t i = 0; i + 3 < size; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && (data[i + 3] & 0x1F) == 6)
            return true;
    }
    return false;
}

void roundTrip(const std::uint8_t* data, std::size_t size, const SeiTag& tag, uint64_t value) {
    const bool hadOne = hasSeiNal(data, size);
    std::vector<uint8_t> unit(data, data + size);
    insertSei(unit, tag, value);
    if (size <= 4) {
        fuzz::check(unit.size() == size, "units of 4 bytes or fewer stay unchanged");
        return;
    }
    uint64_t read = 0;
    fuzz::check(findSei(unit.data(), unit.size(), tag, &read), "an inserted SEI is found");
    fuzz::check(hadOne || read == value, "an inserted SEI reads back its value");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    uint64_t seq = 0, echo = 0;
    extractFrameSeq(data, size, &seq);
    extractEchoTs(data, size, &echo);
    isIdrFrame(data, size);
    if (size >= 8) {
        uint64_t value = 0;
        for (int i = 0; i < 8; ++i)
            value = value << 8 | data[i];
        roundTrip(data + 8, size - 8, frameSeqTag(), value);
        roundTrip(data + 8, size - 8, echoTsTag(), ~value);
    }
    return 0;
}
