// The 16-byte datagram header: every datagram the transport receives goes
// through parseHeader first.
#include "core/p2p/P2PHeader.h"
#include "tests/fuzz/FuzzCheck.h"

#include <cstring>

using namespace vexora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    P2PHeader h;
    // A sentinel in `id` shows whether a rejected parse wrote into the result.
    h.id = 0xDEADBEEF;
    if (!parseHeader(data, size, &h)) {
        fuzz::check(h.id == 0xDEADBEEF, "a rejected datagram leaves the result alone");
        return 0;
    }
    // An accepted header must have an index below its count and a type below 0x80, and its 16
    // bytes plus the payload must fit in the input.
    fuzz::check(h.count > 0 && h.index < h.count && h.type < 0x80 && 16u + h.payloadLength <= size,
                "an accepted header is consistent");
    std::uint8_t again[16];
    // Writing the parsed fields again must reproduce the first 16 bytes exactly, so no field may
    // be dropped or altered by parsing.
    writeHeader(again, h.type, h.id, h.index, h.count, h.payloadLength);
    fuzz::check(std::memcmp(again, data, 16) == 0, "the writer reproduces an accepted header");
    return 0;
}
