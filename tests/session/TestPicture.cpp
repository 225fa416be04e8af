/*
 * Generates the fixed-size reference picture as raw 4-byte pixels and scores an image against it
 * by peak signal-to-noise ratio. Only the three colour bytes of each pixel are compared.
 */
#include "tests/session/TestPicture.h"

#include <cmath>

namespace vexora::test {
namespace {

constexpr int kW = kTestPictureWidth;
constexpr int kH = kTestPictureHeight;

}  // namespace

std::vector<std::uint8_t> testPicture(int phase) {
    std::vector<std::uint8_t> px(size_t(kW) * kH * 4);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            std::uint8_t* p = &px[(size_t(y) * kW + size_t(x)) * 4];
            // This is a 40-pixel checkerboard whose columns move with `phase`. At x 0, y 0, phase
            // 0 the pixel is a block; at phase 40 the same pixel is not.
            const bool block = ((x + phase) / 40 + y / 40) % 2 == 0;
            // Block pixels have fixed colours; the others follow the position, so x 160 of 320
            // gives 160*255/320 = 127.
            p[0] = std::uint8_t(block ? 220 : x * 255 / kW);
            p[1] = std::uint8_t(block ? 40 : y * 255 / kH);
            p[2] = std::uint8_t((x + y + phase) & 255);
            p[3] = 255;
        }
    return px;
}

double psnr(const QImage& image, const std::vector<std::uint8_t>& ref) {
    const QImage img = image.convertToFormat(QImage::Format_RGB32);
    if (img.width() != kW || img.height() != kH)
        return 0;
    double se = 0;
    for (int y = 0; y < kH; ++y) {
        const std::uint8_t* row = img.constScanLine(y);
        for (int x = 0; x < kW * 4; ++x) {
            // The fourth byte of each pixel is skipped, so only colour affects the score and the
            // divisor counts three bytes per pixel.
            if (x % 4 == 3)
                continue;
            const double d = double(row[x]) - ref[size_t(y) * kW * 4 + size_t(x)];
            se += d * d;
        }
    }
    const double mse = se / (double(kW) * kH * 3);
    // Identical pictures would give an infinite ratio, so 99 is returned instead.
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace vexora::test
