#pragma once

#include <cstdint>
#include <utility>
#include <vector>

// BT.601 limited-range conversions between B, G, R, A pixels and I420 planes, in
// integer arithmetic. The vector paths give exactly the bytes of the scalar formulas.
namespace vexora {

// One I420 picture to write: luma rows yStride apart, chroma rows uvStride apart.
struct I420Planes {
    uint8_t* y = nullptr;
    uint8_t* u = nullptr;
    uint8_t* v = nullptr;
    int yStride = 0;
    int uvStride = 0;
};

// One I420 picture to read.
struct I420View {
    const uint8_t* y = nullptr;
    const uint8_t* u = nullptr;
    const uint8_t* v = nullptr;
    int yStride = 0;
    int uvStride = 0;
};

// Converts width x height pixels (rows `stride` bytes apart). Chroma covers the
// (width / 2) x (height / 2) full 2x2 blocks; an odd last row or column adds luma only.
void bgraToI420(const uint8_t* bgra, int stride, int width, int height, const I420Planes& out);

// Converts rows [rowBegin, rowEnd) into bgra, whose rows are width * 4 bytes apart (A = 255).
void i420ToBgraRows(const I420View& in, int width, int rowBegin, int rowEnd, uint8_t* bgra);

// Row ranges [begin, end) of the bands a picture of `height` rows is converted in on a
// machine with `cores` hardware threads: one band below 240 rows or on one core, else up
// to four bands of ceil(height / bands) rows; empty bands are left out.
std::vector<std::pair<int, int>> conversionBands(int height, unsigned cores);

// Converts a whole picture; band 0 on the calling thread, the others on threads of
// their own, all joined before returning.
void i420ToBgra(const I420View& in, int width, int height, uint8_t* bgra, unsigned cores);

}  // namespace vexora
