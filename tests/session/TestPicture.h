#pragma once

#include <QImage>

#include <cstdint>
#include <vector>

namespace vexora::test {

// The picture that the viewer suites encode and compare against.
constexpr int kTestPictureWidth = 320;
constexpr int kTestPictureHeight = 240;

// B, G, R, X bytes with edges and gradients, shifted by `phase` so frames differ.
std::vector<std::uint8_t> testPicture(int phase);

// Peak signal-to-noise ratio of the colour bytes of `image` against a test
// picture; 0 when the sizes differ, 99 when they are equal.
double psnr(const QImage& image, const std::vector<std::uint8_t>& ref);

}  // namespace vexora::test
