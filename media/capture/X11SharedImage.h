#pragma once

#include "media/capture/X11ErrorTrap.h"

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <memory>

namespace vexora {

// A ZPixmap image whose pixels live in a System V shared-memory segment that the X
// server writes into directly (MIT-SHM). The segment is private (0600) and marked for
// removal as soon as both sides have attached it, so it cannot outlive the process.
class X11SharedImage {
public:
    // Null when the image, the segment or the server's attach fails; nothing is
    // left attached or allocated then.
    static std::unique_ptr<X11SharedImage> create(Display* display, X11ErrorTrap& trap,
                                                  Visual* visual, int depth, int width, int height);
    ~X11SharedImage();
    X11SharedImage(const X11SharedImage&) = delete;
    X11SharedImage& operator=(const X11SharedImage&) = delete;

    // Asks the server to copy the rectangle at (x, y) of the drawable into the segment;
    // false when it refused (the rectangle no longer lies inside the drawable), and the
    // segment then holds whatever it held before.
    bool fetch(Drawable drawable, int x, int y);
    const XImage* image() const { return image_; }

private:
    X11SharedImage(Display* display, XImage* image);

    Display* display_;
    XImage* image_;
    XShmSegmentInfo segment_{};
    bool serverAttached_ = false;
};

}  // namespace vexora
