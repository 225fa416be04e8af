/*
 * Opens an X connection of its own when constructed and keeps it until destruction; `ok_` records
 * whether the display opened and XFixes answered with version 2 or later. Each `read` copies the
 * current cursor's pixels, hot spot, serial and name into a `Reading`; when `ok_` is false or the
 * server gives no image, it returns an empty one.
 */
#include "tests/session/PointerImage.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace vexora::test {

struct PointerImage::Display {
    ::Display* dpy = nullptr;
    ~Display() {
        if (dpy)
            XCloseDisplay(dpy);
    }
};

bool PointerImage::Reading::blank() const {
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) != 0)
                return false;
    return true;
}

PointerImage::PointerImage() : display_(std::make_unique<Display>()) {
    display_->dpy = XOpenDisplay(nullptr);
    int event = 0;
    int error = 0;
    // The version this client speaks goes in; the call writes back the version the server agrees
    // to, which must be at least 2.
    int major = 6;
    int minor = 0;
    ok_ = display_->dpy && XFixesQueryExtension(display_->dpy, &event, &error) &&
          XFixesQueryVersion(display_->dpy, &major, &minor) && major >= 2;
}

PointerImage::~PointerImage() = default;

PointerImage::Reading PointerImage::read() {
    Reading r;
    if (!ok_)
        return r;
    XFixesCursorImage* ci = XFixesGetCursorImage(display_->dpy);
    if (!ci)
        return r;
    r.image = QImage(ci->width, ci->height, QImage::Format_ARGB32_Premultiplied);
    // Xlib hands each 32-bit ARGB pixel in an unsigned long.
    for (int y = 0; y < ci->height; ++y) {
        auto* row = reinterpret_cast<QRgb*>(r.image.scanLine(y));
        for (int x = 0; x < ci->width; ++x)
            row[x] = QRgb(ci->pixels[y * ci->width + x] & 0xFFFFFFFFul);
    }
    r.hotSpot = QPoint(ci->xhot, ci->yhot);
    r.serial = ci->cursor_serial;
    if (ci->name)
        r.name = QString::fromLatin1(ci->name);
    // The name has already been copied into a QString, so freeing the reply loses nothing.
    XFree(ci);
    return r;
}

}  // namespace vexora::test
