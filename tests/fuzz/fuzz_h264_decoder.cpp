// The H.264 decoder (the real OpenH264 library, libopenh264.so.7) fed a
// sequence of access units as a viewer receives them, one record each; every
// second one is decoded in size-only mode.
//
// One decoder serves the whole process, as one serves a viewer's session: a
// new one per input would cost milliseconds (OpenH264 zeroes megabytes when it
// starts) and cut the rate fifty-fold. A finding that needs earlier inputs
// replays when those are run in order, or joined into one input (records
// concatenate).
#include "media/codec/H264Decoder.h"
#include "tests/fuzz/FuzzCheck.h"
#include "tests/fuzz/FuzzQt.h"
#include "tests/fuzz/FuzzRecords.h"

#include <cstdio>
#include <cstdlib>

using namespace vexora;

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** argv) {
    // The library is looked for beside the program too.
    fuzz::startCoreApplication((*argv)[0]);
    if (!H264Decoder::create()) {
        std::fprintf(stderr, "fuzz_h264_decoder: OpenH264 (libopenh264.so.7) cannot be loaded\n");
        std::exit(1);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto decoder = H264Decoder::create();
    fuzz::FuzzRecords records(data, size);
    const std::uint8_t* unit = nullptr;
    std::size_t length = 0;
    std::vector<uint8_t> bgra;
    for (int i = 0; records.next(&unit, &length); ++i) {
        int width = 0, height = 0;
        const bool sizeOnly = i % 2 == 1;
        if (!decoder->decode(unit, int(length), bgra, width, height, sizeOnly))
            continue;
        fuzz::check(width > 0 && height > 0, "a decoded picture has a positive size");
        fuzz::check(bgra.size() == (sizeOnly ? 0 : std::size_t(width) * std::size_t(height) * 4),
                    "the picture holds width * height * 4 bytes");
    }
    return 0;
}
