#pragma once

#include <QImage>
#include <QRect>

namespace vexora::test {

// Where something was painted on a band whose background is a horizontal
// gradient: the top row carries no mark or text, so a pixel counts as ink when
// it differs from the top pixel of its column by more than `tolerance` in some
// channel. Null when `area` holds no ink.
QRect inkBounds(const QImage& image, const QRect& area, int tolerance = 8);

// Pixels whose three colour channels are all at least `minimum` (white text
// on a coloured ground).
QRect whiteBounds(const QImage& image, const QRect& area, int minimum = 200);

// Pixels with an alpha above zero (a drawing on a transparent image).
QRect opaqueBounds(const QImage& image);

}  // namespace vexora::test
