#pragma once

#include <QImage>
#include <QPoint>
#include <QString>

#include <memory>

namespace vexora::test {

// What the X server shows as the mouse pointer right now, read with XFixes
// on a connection of its own (Xlib stays out of this header: its macros clash
// with Qt's names).
class PointerImage {
public:
    struct Reading {
        QImage image;  // ARGB32, premultiplied as the server keeps it
        QPoint hotSpot;
        unsigned long serial = 0;  // changes with every new cursor object
        // The theme's name, empty when the cursor has none. Animated cursors
        // (busy, wait) come back as a blank 1 x 1 image: only the name tells them apart.
        QString name;
        bool sameLook(const Reading& o) const {
            return name == o.name && image == o.image && hotSpot == o.hotSpot;
        }
        bool blank() const;
    };

    PointerImage();
    ~PointerImage();
    PointerImage(const PointerImage&) = delete;
    PointerImage& operator=(const PointerImage&) = delete;

    // False when the display or XFixes is not there.
    bool ok() const { return ok_; }
    Reading read();

private:
    struct Display;
    std::unique_ptr<Display> display_;
    bool ok_ = false;
};

}  // namespace vexora::test
