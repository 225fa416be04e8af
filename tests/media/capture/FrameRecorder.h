/*
 * Reduces a captured frame to a Summary: its size, whether its rows are tightly packed, whether
 * every sampled pixel is opaque, and the set of RRGGBB colours on a grid whose step is a fortieth
 * of each side. record() runs on the capture thread and last() on the test thread. The mutex
 * guards last_, and record() numbers the summaries it stores from 1.
 */
#pragma once

#include "media/capture/CapturedFrame.h"

#include <QString>
#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>

namespace vexora::test {

// Keeps a summary of the latest frame that a capture thread delivered: its size and
// the colours (RRGGBB, alpha checked separately) on a sampling grid.
class FrameRecorder {
public:
    struct Summary {
        int count = 0;
        int width = 0;
        int height = 0;
        bool packed = true;  // stride == width * 4 and data size matches
        bool opaque = true;  // every sampled alpha byte is 255
        std::set<std::string> colours;

        QString describe() const {
            QStringList c;
            for (const std::string& s : colours)
                c << QString::fromStdString(s);
            return QStringLiteral("#%1 %2x%3 packed=%4 opaque=%5 [%6]")
                .arg(count)
                .arg(width)
                .arg(height)
                .arg(packed)
                .arg(opaque)
                .arg(c.join(QLatin1Char(',')));
        }
        bool is(int w, int h, const char* rrggbb) const {
            // True only for a packed, opaque frame of the given size whose samples all share one
            // colour; the colour is compared as six lowercase hex digits.
            return width == w && height == h && packed && opaque && colours.size() == 1 &&
                   *colours.begin() == rrggbb;
        }
    };

    static Summary summarise(const CapturedFrame& f) {
        Summary s;
        s.width = f.width;
        s.height = f.height;
        s.packed = f.stride == f.width * 4 && f.data.size() == size_t(f.stride) * size_t(f.height);
        // A frame that isn't packed is not sampled, so its colours stay empty and opaque stays
        // true.
        if (!s.packed)
            return s;
        // A 1920-pixel width gives a step of 48, so 40 columns are sampled; below 80 pixels the
        // step is 1 and every column is sampled.
        const int stepY = std::max(1, f.height / 40), stepX = std::max(1, f.width / 40);
        for (int y = 0; y < f.height; y += stepY) {
            for (int x = 0; x < f.width; x += stepX) {
                const uint8_t* p = f.data.data() + size_t(y) * size_t(f.stride) + size_t(x) * 4;
                char hex[8];
                // Each pixel is read as B, G, R, A bytes, so bytes 2, 1 and 0 make the RRGGBB text
                // and byte 3 is the alpha.
                std::snprintf(hex, sizeof hex, "%02x%02x%02x", p[2], p[1], p[0]);
                s.colours.insert(hex);
                s.opaque = s.opaque && p[3] == 255;
            }
        }
        return s;
    }

    void record(const CapturedFrame& f) {
        Summary s = summarise(f);
        std::lock_guard<std::mutex> lock(mutex_);
        s.count = last_.count + 1;
        last_ = std::move(s);
    }
    Summary last() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return last_;
    }

private:
    mutable std::mutex mutex_;
    Summary last_;
};

}  // namespace vexora::test
