// Time to encode a payload at level M with the automatic mask choice, against building
// the same symbol with its mask given (no penalty search) in the same run.
#include "bench/support/BenchTable.h"
#include "core/QrCode.h"

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Data codewords of one byte segment filling `version` at `ecl`, as the encoder lays them out.
std::vector<uint8_t> segmentCodewords(const std::vector<uint8_t>& data, int version,
                                      size_t capacity) {
    std::vector<bool> bits;
    auto put = [&bits](unsigned long value, int width) {
        for (int i = width - 1; i >= 0; --i)
            bits.push_back(((value >> i) & 1) != 0);
    };
    put(4, 4);
    put(data.size(), version < 10 ? 8 : 16);
    for (uint8_t b : data)
        put(b, 8);
    for (int i = 0; i < 4 && bits.size() < capacity * 8; ++i)
        bits.push_back(false);
    while (bits.size() % 8 != 0)
        bits.push_back(false);
    for (int i = 0; bits.size() < capacity * 8; ++i)
        put(i % 2 == 0 ? 0xEC : 0x11, 8);
    std::vector<uint8_t> out(capacity, 0);
    for (size_t i = 0; i < bits.size(); ++i) {
        if (bits[i])
            out[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    }
    return out;
}

void measure(int bytes, size_t capacity) {
    constexpr int kLevelM = 1;
    constexpr int kRuns = 15;
    std::vector<uint8_t> data(static_cast<size_t>(bytes));
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 131 + 7);

    int version = 0;
    const double automatic = vexora::bench::medianMicros(
        kRuns, [&] { version = vexora::QrCode::encode(data, kLevelM).version; });
    const std::vector<uint8_t> codewords = segmentCodewords(data, version, capacity);
    const double given = vexora::bench::medianMicros(kRuns, [&] {
        vexora::QrCode q(version, kLevelM, codewords, 0);
        (void)q;
    });
    vexora::bench::printRow(
        "QR encode " + std::to_string(bytes) + " B, level M (v" + std::to_string(version) + ")",
        automatic, "us", "same symbol, mask given", given);
}

}  // namespace

int main() {
    // Data codewords at level M of versions 6 and 38, where these payloads land.
    measure(100, 108);
    measure(2000, 2102);
    return 0;
}
