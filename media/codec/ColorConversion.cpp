/*
 * Converts between B, G, R, A pixels and I420 planes with the same integer formulas on two paths:
 * per-pixel scalar helpers and, when SSE2 is compiled in, 16-pixel vector helpers that reproduce
 * the scalar bytes. Each row function runs the vector helper over the largest multiple of 16
 * pixels and finishes the rest with scalar code. bgraToI420 walks rows in pairs so that each pair
 * yields one chroma row, then converts any row left over with luma only. i420ToBgra splits the
 * output rows into bands from conversionBands and converts them on separate threads, each band
 * writing only its own rows.
 */
#include "media/codec/ColorConversion.h"

#include <algorithm>
#include <cstddef>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vexora {

namespace {

// Pixels per vector step: 64 input bytes of B, G, R, A, 16 luma bytes and 8 bytes each of U and V.
constexpr int kVectorPixels = 16;
// Pictures shorter than this are converted in one band, so small pictures start no threads.
constexpr int kMinBandedRows = 240;
// Upper limit on bands whatever the core count; 8 cores still give 4 bands.
constexpr unsigned kMaxBands = 4;

// Right shift that floors for negative values on every compiler.
inline int floorShift8(int v) {
    // For v = -1 this gives -((1 + 255) >> 8) = -1, and for v = -256 it gives -1, each the floor
    // of v / 256.
    return v >= 0 ? v >> 8 : -((-v + 255) >> 8);
}

inline uint8_t lumaOf(const uint8_t* p) {
    // Weights apply to p[2], p[1], p[0] as R, G, B; the sum is never negative, so the plain shift
    // is exact and the result lies in 16..235 for any input bytes.
    return static_cast<uint8_t>(((66 * p[2] + 129 * p[1] + 25 * p[0] + 128) >> 8) + 16);
}

inline uint8_t clampByte(int v) {
    return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// Chroma of the 2x2 block whose top-left pixel is p0 (row 0) and p1 (row 1).
inline void chromaOf(const uint8_t* p0, const uint8_t* p1, uint8_t* u, uint8_t* v) {
    // Each channel is the truncated mean of the four pixels; offsets 4, 5 and 6 reach the
    // right-hand pixel of the block in the same row.
    const int b = (p0[0] + p0[4] + p1[0] + p1[4]) >> 2;
    const int g = (p0[1] + p0[5] + p1[1] + p1[5]) >> 2;
    const int r = (p0[2] + p0[6] + p1[2] + p1[6]) >> 2;
    *u = static_cast<uint8_t>(floorShift8(112 * b - 74 * g - 38 * r + 128) + 128);
    *v = static_cast<uint8_t>(floorShift8(112 * r - 94 * g - 18 * b + 128) + 128);
}

// c scales luma above its floor of 16, d and e centre chroma on zero, and each channel adds 128
// before the floor shift; e.g. y = 235, u = v = 128 gives c = 65262 and (65262 + 128) >> 8 = 255
// in every colour channel.
inline void pixelOf(int y, int u, int v, uint8_t* out) {
    const int c = 298 * (y - 16);
    const int d = u - 128;
    const int e = v - 128;
    out[0] = clampByte(floorShift8(c + 516 * d + 128));
    out[1] = clampByte(floorShift8(c - 100 * d - 208 * e + 128));
    out[2] = clampByte(floorShift8(c + 409 * e + 128));
    out[3] = 255;
}

#if defined(__SSE2__)

// Sums adjacent 32-bit lanes of a and b: [a0+a1, a2+a3, b0+b1, b2+b3].
inline __m128i pairSums(__m128i a, __m128i b) {
    // Integer lanes are reinterpreted as floats only so that _mm_shuffle_ps can pick lanes from
    // two registers; no float arithmetic happens.
    const __m128 fa = _mm_castsi128_ps(a);
    const __m128 fb = _mm_castsi128_ps(b);
    const __m128i even = _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m128i odd = _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(3, 1, 3, 1)));
    return _mm_add_epi32(even, odd);
}

// Luma of 4 pixels as 32-bit lanes.
inline __m128i luma4(__m128i px) {
    const __m128i zero = _mm_setzero_si128();
    // Weights in B, G, R, A order; _mm_madd_epi16 yields B*25 + G*129 and R*66 + A*0 per pixel,
    // which pairSums adds into one lane per pixel.
    const __m128i k = _mm_setr_epi16(25, 129, 66, 0, 25, 129, 66, 0);
    // lo holds pixels 0 and 1 widened to 16 bits and hi pixels 2 and 3, so pairSums(lo, hi)
    // returns the pixels in order.
    const __m128i lo = _mm_madd_epi16(_mm_unpacklo_epi8(px, zero), k);
    const __m128i hi = _mm_madd_epi16(_mm_unpackhi_epi8(px, zero), k);
    const __m128i sum = _mm_add_epi32(pairSums(lo, hi), _mm_set1_epi32(128));
    return _mm_add_epi32(_mm_srai_epi32(sum, 8), _mm_set1_epi32(16));
}

inline void luma16(const uint8_t* src, uint8_t* dst) {
    const __m128i* s = reinterpret_cast<const __m128i*>(src);
    const __m128i a = _mm_packs_epi32(luma4(_mm_loadu_si128(s)), luma4(_mm_loadu_si128(s + 1)));
    const __m128i b = _mm_packs_epi32(luma4(_mm_loadu_si128(s + 2)), luma4(_mm_loadu_si128(s + 3)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_packus_epi16(a, b));
}

// Averaged B, G, R, A of the two 2x2 blocks covered by 4 pixels of two rows (16-bit lanes).
inline __m128i blockAverages(__m128i row0, __m128i row1) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i lo = _mm_add_epi16(_mm_unpacklo_epi8(row0, zero), _mm_unpacklo_epi8(row1, zero));
    const __m128i hi = _mm_add_epi16(_mm_unpackhi_epi8(row0, zero), _mm_unpackhi_epi8(row1, zero));
    // Interleaving the 64-bit halves lines up pixel 0 with 1 and pixel 2 with 3, so each half
    // becomes one 2x2 block sum of at most 1020 per channel, which fits 16 bits.
    const __m128i sums = _mm_add_epi16(_mm_unpacklo_epi64(lo, hi), _mm_unpackhi_epi64(lo, hi));
    return _mm_srli_epi16(sums, 2);
}

// U or V of 4 blocks (two calls of blockAverages) with the given coefficients.
inline __m128i chroma4(__m128i avg01, __m128i avg23, __m128i k) {
    const __m128i sum = _mm_add_epi32(pairSums(_mm_madd_epi16(avg01, k), _mm_madd_epi16(avg23, k)),
                                      _mm_set1_epi32(128));
    // _mm_srai_epi32 rounds toward minus infinity like floorShift8, which keeps negative chroma
    // sums byte-identical to chromaOf.
    return _mm_add_epi32(_mm_srai_epi32(sum, 8), _mm_set1_epi32(128));
}

// 16 pixels of two rows: 16 luma bytes per row and 8 U and 8 V bytes.
inline void rowPair16(const uint8_t* r0, const uint8_t* r1, uint8_t* y0, uint8_t* y1, uint8_t* u,
                      uint8_t* v) {
    luma16(r0, y0);
    luma16(r1, y1);
    // Coefficients in B, G, R, A order, as in chromaOf: U = 112B - 74G - 38R and V = 112R - 94G -
    // 18B.
    const __m128i kU = _mm_setr_epi16(112, -74, -38, 0, 112, -74, -38, 0);
    const __m128i kV = _mm_setr_epi16(-18, -94, 112, 0, -18, -94, 112, 0);
    const __m128i* a = reinterpret_cast<const __m128i*>(r0);
    const __m128i* b = reinterpret_cast<const __m128i*>(r1);
    __m128i avg[4];
    // Each load pair covers 4 pixels of both rows, that is two 2x2 blocks, so 4 iterations give
    // the 8 blocks of 16 columns.
    for (int i = 0; i < 4; ++i)
        avg[i] = blockAverages(_mm_loadu_si128(a + i), _mm_loadu_si128(b + i));
    const __m128i u16 = _mm_packs_epi32(chroma4(avg[0], avg[1], kU), chroma4(avg[2], avg[3], kU));
    const __m128i v16 = _mm_packs_epi32(chroma4(avg[0], avg[1], kV), chroma4(avg[2], avg[3], kV));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(u), _mm_packus_epi16(u16, u16));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(v), _mm_packus_epi16(v16, v16));
}

// One channel of 16 pixels: c (4 x 4 lanes, already holding +128) plus the chroma term
// of each pixel pair, shifted and saturated to bytes.
inline __m128i channel16(const __m128i c[4], __m128i termLo, __m128i termHi) {
    // Each chroma term is duplicated into two neighbouring lanes because two horizontal pixels
    // share one U and V sample.
    const __m128i t0 = _mm_add_epi32(c[0], _mm_unpacklo_epi32(termLo, termLo));
    const __m128i t1 = _mm_add_epi32(c[1], _mm_unpackhi_epi32(termLo, termLo));
    const __m128i t2 = _mm_add_epi32(c[2], _mm_unpacklo_epi32(termHi, termHi));
    const __m128i t3 = _mm_add_epi32(c[3], _mm_unpackhi_epi32(termHi, termHi));
    const __m128i a = _mm_packs_epi32(_mm_srai_epi32(t0, 8), _mm_srai_epi32(t1, 8));
    const __m128i b = _mm_packs_epi32(_mm_srai_epi32(t2, 8), _mm_srai_epi32(t3, 8));
    return _mm_packus_epi16(a, b);  // the clamp to 0..255
}

inline void pixels16(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* out) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i yy = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y));
    const __m128i k16 = _mm_set1_epi16(16);
    const __m128i one = _mm_set1_epi16(1);
    // Pairing each y - 16 with the constant 1 lets one madd compute 298*(y - 16) + 128, the c term
    // plus the rounding constant that channel16 expects.
    const __m128i kY = _mm_setr_epi16(298, 128, 298, 128, 298, 128, 298, 128);
    const __m128i ylo = _mm_sub_epi16(_mm_unpacklo_epi8(yy, zero), k16);
    const __m128i yhi = _mm_sub_epi16(_mm_unpackhi_epi8(yy, zero), k16);
    const __m128i c[4] = {_mm_madd_epi16(_mm_unpacklo_epi16(ylo, one), kY),
                          _mm_madd_epi16(_mm_unpackhi_epi16(ylo, one), kY),
                          _mm_madd_epi16(_mm_unpacklo_epi16(yhi, one), kY),
                          _mm_madd_epi16(_mm_unpackhi_epi16(yhi, one), kY)};
    const __m128i k128 = _mm_set1_epi16(128);
    const __m128i d = _mm_sub_epi16(
        _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(u)), zero), k128);
    const __m128i e = _mm_sub_epi16(
        _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(v)), zero), k128);
    // Interleaving d and e lets one madd per channel produce its chroma term per sample: 516d,
    // -100d - 208e or 409e.
    const __m128i deLo = _mm_unpacklo_epi16(d, e);
    const __m128i deHi = _mm_unpackhi_epi16(d, e);
    const __m128i kB = _mm_setr_epi16(516, 0, 516, 0, 516, 0, 516, 0);
    const __m128i kG = _mm_setr_epi16(-100, -208, -100, -208, -100, -208, -100, -208);
    const __m128i kR = _mm_setr_epi16(0, 409, 0, 409, 0, 409, 0, 409);
    const __m128i b = channel16(c, _mm_madd_epi16(deLo, kB), _mm_madd_epi16(deHi, kB));
    const __m128i g = channel16(c, _mm_madd_epi16(deLo, kG), _mm_madd_epi16(deHi, kG));
    const __m128i r = channel16(c, _mm_madd_epi16(deLo, kR), _mm_madd_epi16(deHi, kR));
    const __m128i ff = _mm_set1_epi8(static_cast<char>(0xFF));
    // Interleaving B with G and R with 255 bytes, then those 16-bit pairs, yields B, G, R, A per
    // pixel in memory order.
    const __m128i bgLo = _mm_unpacklo_epi8(b, g);
    const __m128i bgHi = _mm_unpackhi_epi8(b, g);
    const __m128i raLo = _mm_unpacklo_epi8(r, ff);
    const __m128i raHi = _mm_unpackhi_epi8(r, ff);
    __m128i* o = reinterpret_cast<__m128i*>(out);
    _mm_storeu_si128(o, _mm_unpacklo_epi16(bgLo, raLo));
    _mm_storeu_si128(o + 1, _mm_unpackhi_epi16(bgLo, raLo));
    _mm_storeu_si128(o + 2, _mm_unpacklo_epi16(bgHi, raHi));
    _mm_storeu_si128(o + 3, _mm_unpackhi_epi16(bgHi, raHi));
}

constexpr bool kHaveVectors = true;
#else
constexpr bool kHaveVectors = false;
// Not reached: vectorEnd returns 0 without SSE2, so the row loops stay on the scalar path.
inline void luma16(const uint8_t*, uint8_t*) {}
inline void rowPair16(const uint8_t*, const uint8_t*, uint8_t*, uint8_t*, uint8_t*, uint8_t*) {}
inline void pixels16(const uint8_t*, const uint8_t*, const uint8_t*, uint8_t*) {}
#endif

int vectorEnd(int width) {
    // Width rounded down to a multiple of 16; e.g. width 100 gives 96 vector pixels and 4 scalar
    // ones.
    return kHaveVectors ? width - width % kVectorPixels : 0;
}

void lumaRow(const uint8_t* src, int width, uint8_t* dst) {
    const int end = vectorEnd(width);
    for (int x = 0; x < end; x += kVectorPixels)
        luma16(src + 4 * x, dst + x);
    for (int x = end; x < width; ++x)
        dst[x] = lumaOf(src + 4 * x);
}

void rowPair(const uint8_t* r0, const uint8_t* r1, int width, uint8_t* y0, uint8_t* y1, uint8_t* u,
             uint8_t* v) {
    const int end = vectorEnd(width);
    for (int x = 0; x < end; x += kVectorPixels)
        rowPair16(r0 + 4 * x, r1 + 4 * x, y0 + x, y1 + x, u + x / 2, v + x / 2);
    for (int x = end; x < width; ++x) {
        y0[x] = lumaOf(r0 + 4 * x);
        y1[x] = lumaOf(r1 + 4 * x);
    }
    // end is a multiple of 16, so scalar chroma starts on a block boundary; an odd last column
    // forms no block, e.g. width 37 writes chroma columns 16 and 17 from x = 32 and 34 and stops.
    for (int x = end; x + 1 < width; x += 2)
        chromaOf(r0 + 4 * x, r1 + 4 * x, u + x / 2, v + x / 2);
}

void pixelRow(const uint8_t* y, const uint8_t* u, const uint8_t* v, int width, uint8_t* out) {
    const int end = vectorEnd(width);
    for (int x = 0; x < end; x += kVectorPixels)
        pixels16(y + x, u + x / 2, v + x / 2, out + 4 * x);
    for (int x = end; x < width; ++x)
        pixelOf(y[x], u[x / 2], v[x / 2], out + 4 * x);
}

}  // namespace

void bgraToI420(const uint8_t* bgra, int stride, int width, int height, const I420Planes& out) {
    // A picture one pixel wide or high has no full 2x2 block, so every row then goes through the
    // luma-only loop.
    const bool chroma = width >= 2 && height >= 2;
    int row = 0;
    if (chroma) {
        // Example: height 5 converts rows 0-1 and 2-3 as pairs, writing chroma rows 0 and 1, and
        // leaves row 4 to the loop below.
        for (; row + 1 < height; row += 2) {
            const uint8_t* r0 = bgra + static_cast<std::ptrdiff_t>(row) * stride;
            const int cy = row / 2;
            rowPair(r0, r0 + stride, width, out.y + static_cast<std::ptrdiff_t>(row) * out.yStride,
                    out.y + static_cast<std::ptrdiff_t>(row + 1) * out.yStride,
                    out.u + static_cast<std::ptrdiff_t>(cy) * out.uvStride,
                    out.v + static_cast<std::ptrdiff_t>(cy) * out.uvStride);
        }
    }
    for (; row < height; ++row)
        lumaRow(bgra + static_cast<std::ptrdiff_t>(row) * stride, width,
                out.y + static_cast<std::ptrdiff_t>(row) * out.yStride);
}

void i420ToBgraRows(const I420View& in, int width, int rowBegin, int rowEnd, uint8_t* bgra) {
    for (int row = rowBegin; row < rowEnd; ++row) {
        // Rows 2k and 2k + 1 share chroma row k.
        const std::ptrdiff_t c = static_cast<std::ptrdiff_t>(row / 2) * in.uvStride;
        pixelRow(in.y + static_cast<std::ptrdiff_t>(row) * in.yStride, in.u + c, in.v + c, width,
                 bgra + static_cast<std::ptrdiff_t>(row) * width * 4);
    }
}

std::vector<std::pair<int, int>> conversionBands(int height, unsigned cores) {
    if (height <= 0)
        return {};
    // Zero or one core and short pictures both give a single band covering every row.
    if (cores <= 1 || height < kMinBandedRows)
        return {{0, height}};
    const int bands = static_cast<int>(std::min(cores, kMaxBands));
    // Rows per band rounded up; e.g. height 1080 on 8 cores gives 4 bands of 270 rows: [0,270),
    // [270,540), [540,810), [810,1080).
    const int rows = (height + bands - 1) / bands;
    std::vector<std::pair<int, int>> out;
    // The loop stops once a band would begin at or past the last row, and the last band is cut at
    // height.
    for (int k = 0; k < bands && k * rows < height; ++k)
        out.emplace_back(k * rows, std::min((k + 1) * rows, height));
    return out;
}

void i420ToBgra(const I420View& in, int width, int height, uint8_t* bgra, unsigned cores) {
    const std::vector<std::pair<int, int>> bands = conversionBands(height, cores);
    if (bands.empty())
        return;
    // Band threads only read the planes and write disjoint row ranges of bgra.
    std::vector<std::thread> threads;
    threads.reserve(bands.size());
    for (size_t k = 1; k < bands.size(); ++k)
        threads.emplace_back(i420ToBgraRows, in, width, bands[k].first, bands[k].second, bgra);
    // Band 0 runs here so the calling thread works instead of waiting idle until the joins.
    i420ToBgraRows(in, width, bands[0].first, bands[0].second, bgra);
    for (std::thread& t : threads)
        t.join();
}

}  // namespace vexora
