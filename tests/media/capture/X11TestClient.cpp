/*
 * Drives an X server for capture tests over one Xlib connection: it paints the root background,
 * installs an ARGB root cursor, moves the pointer, resizes the screen through RandR and runs the
 * xrandr tool. open() must succeed first, because the other methods use display_ without checking
 * it. Each change ends with XSync, so it has reached the server before the call returns.
 */
#include "tests/media/capture/X11TestClient.h"

#include <QProcess>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/Xrender.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace vexora::test {

X11TestClient::~X11TestClient() {
    // display_ is null when open() failed or was never called, and then there is nothing to close.
    if (display_)
        XCloseDisplay(display_);
}

bool X11TestClient::open(const QString& display) {
    // An empty name passes null, so Xlib takes the display from the DISPLAY environment variable.
    display_ = XOpenDisplay(display.isEmpty() ? nullptr : display.toLatin1().constData());
    return display_ != nullptr;
}

// Asked of the server: Xlib's own figures stay those of the connection's start
// until it handles a RandR notice.
int X11TestClient::rootWidth() const {
    XWindowAttributes a{};
    return XGetWindowAttributes(display_, DefaultRootWindow(display_), &a) ? a.width : 0;
}

int X11TestClient::rootHeight() const {
    XWindowAttributes a{};
    return XGetWindowAttributes(display_, DefaultRootWindow(display_), &a) ? a.height : 0;
}

// Gives distinct colours to coordinates below 4096. Red is x's low byte, green is y's low byte,
// and blue holds the next four bits of x and then of y, so (300, 5) gives 0x2c0501.
uint32_t X11TestClient::pattern(int x, int y) {
    const uint32_t r = static_cast<uint32_t>(x) & 0xff;
    const uint32_t g = static_cast<uint32_t>(y) & 0xff;
    const uint32_t b =
        ((static_cast<uint32_t>(x) >> 8) & 0xf) | (((static_cast<uint32_t>(y) >> 8) & 0xf) << 4);
    return (r << 16) | (g << 8) | b;
}

bool X11TestClient::paintRoot(const std::function<uint32_t(int, int)>& rgb) {
    const int screen = DefaultScreen(display_);
    const Window root = RootWindow(display_, screen);
    const int w = rootWidth();
    const int h = rootHeight();
    const int depth = DefaultDepth(display_, screen);
    // XDestroyImage frees the pixels, so they come from malloc.
    auto* pixels = static_cast<uint32_t*>(std::malloc(static_cast<size_t>(w) * h * 4));
    if (!pixels)
        return false;
    // Each pixel is stored as one 0xRRGGBB word in row order, which matches the 32 bits per pixel
    // and w * 4 bytes per row declared to XCreateImage.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            pixels[static_cast<size_t>(y) * w + x] = rgb(x, y);
    XImage* image =
        XCreateImage(display_, DefaultVisual(display_, screen), static_cast<unsigned>(depth),
                     ZPixmap, 0, reinterpret_cast<char*>(pixels), static_cast<unsigned>(w),
                     static_cast<unsigned>(h), 32, w * 4);
    if (!image) {
        std::free(pixels);
        return false;
    }
    const Pixmap pixmap = XCreatePixmap(display_, root, static_cast<unsigned>(w),
                                        static_cast<unsigned>(h), static_cast<unsigned>(depth));
    GC gc = XCreateGC(display_, pixmap, 0, nullptr);
    XPutImage(display_, pixmap, gc, image, 0, 0, 0, 0, static_cast<unsigned>(w),
              static_cast<unsigned>(h));
    XFreeGC(display_, gc);
    XDestroyImage(image);
    // Once the pixmap is the root's background and XClearWindow has repainted it, this handle is
    // not needed, so it is freed.
    XSetWindowBackgroundPixmap(display_, root, pixmap);
    XClearWindow(display_, root);
    XFreePixmap(display_, pixmap);
    XSync(display_, False);
    return true;
}

bool X11TestClient::setCursor(const QString& name, int width, int height, int hotX, int hotY,
                              const std::vector<uint32_t>& argb) {
    // The pixel list must hold exactly width * height 0xAARRGGBB words in row order.
    if (argb.size() != static_cast<size_t>(width) * height)
        return false;
    const Window root = DefaultRootWindow(display_);
    const Pixmap pixmap = XCreatePixmap(display_, root, static_cast<unsigned>(width),
                                        static_cast<unsigned>(height), 32);
    auto* pixels = static_cast<uint32_t*>(std::malloc(argb.size() * 4));
    std::memcpy(pixels, argb.data(), argb.size() * 4);
    XVisualInfo info{};
    XMatchVisualInfo(display_, DefaultScreen(display_), 32, TrueColor, &info);
    XImage* image =
        XCreateImage(display_, info.visual, 32, ZPixmap, 0, reinterpret_cast<char*>(pixels),
                     static_cast<unsigned>(width), static_cast<unsigned>(height), 32, width * 4);
    GC gc = XCreateGC(display_, pixmap, 0, nullptr);
    XPutImage(display_, pixmap, gc, image, 0, 0, 0, 0, static_cast<unsigned>(width),
              static_cast<unsigned>(height));
    XFreeGC(display_, gc);
    XDestroyImage(image);
    // The 32-bit pixmap is wrapped as an ARGB32 Render picture, which XRenderCreateCursor turns
    // into a cursor with its hotspot at (hotX, hotY).
    XRenderPictFormat* format = XRenderFindStandardFormat(display_, PictStandardARGB32);
    const Picture picture = XRenderCreatePicture(display_, pixmap, format, 0, nullptr);
    const Cursor cursor = XRenderCreateCursor(display_, picture, static_cast<unsigned>(hotX),
                                              static_cast<unsigned>(hotY));
    if (!name.isEmpty())
        XFixesSetCursorName(display_, cursor, name.toLatin1().constData());
    // The root keeps the cursor it is given, so the picture, pixmap and cursor handles are
    // released straight after.
    XDefineCursor(display_, root, cursor);
    XRenderFreePicture(display_, picture);
    XFreePixmap(display_, pixmap);
    XFreeCursor(display_, cursor);
    XSync(display_, False);
    return true;
}

bool X11TestClient::warpPointer(int x, int y) {
    XWarpPointer(display_, None, DefaultRootWindow(display_), 0, 0, 0, 0, x, y);
    XSync(display_, False);
    return true;
}

bool X11TestClient::switchMode(int width, int height) {
    const Window root = DefaultRootWindow(display_);
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(display_, root);
    if (!res)
        return false;
    // Only the first output and the first CRTC are used; if either list is empty, nothing is
    // changed and the call returns false.
    bool ok = res->noutput > 0 && res->ncrtc > 0;
    const RROutput output = ok ? res->outputs[0] : 0;
    const RRCrtc crtc = ok ? res->crtcs[0] : 0;
    RRMode mode = 0;
    for (int i = 0; ok && i < res->nmode; ++i) {
        if (int(res->modes[i].width) == width && int(res->modes[i].height) == height)
            mode = res->modes[i].id;
    }
    if (ok && mode == 0) {
        // A mode lives as long as an output holds it, so it outlasts this connection.
        QByteArray name = QStringLiteral("%1x%2").arg(width).arg(height).toLatin1();
        XRRModeInfo info{};
        info.width = unsigned(width);
        info.height = unsigned(height);
        // With no blanking, the totals equal the visible size, so dotClock / (hTotal * vTotal) is
        // 60 Hz; 1024x768 gives a dot clock of 47185920.
        info.hTotal = unsigned(width);
        info.vTotal = unsigned(height);
        info.dotClock = 60ul * unsigned(width) * unsigned(height);
        info.name = name.data();
        info.nameLength = unsigned(name.size());
        mode = XRRCreateMode(display_, root, &info);
        XRRAddOutputMode(display_, output, mode);
    }
    if (ok) {
        // The output goes off while the screen takes its new size (a shrunk screen
        // cannot hold the old mode), then comes back in the new mode.
        XGrabServer(display_);
        // The server grab keeps other clients from seeing the output switched off, or the screen
        // at its new size, before the new mode is set.
        ok = XRRSetCrtcConfig(display_, res, crtc, CurrentTime, 0, 0, 0, RR_Rotate_0, nullptr, 0) ==
             RRSetConfigSuccess;
        // The size in millimetres is width * 254 / 960, which is pixels * 25.4 / 96; 1920 pixels
        // give 508 mm.
        if (ok) {
            // At 96 dpi; the server refuses a size of 0 mm.
            XRRSetScreenSize(display_, root, width, height, std::max(1, width * 254 / 960),
                             std::max(1, height * 254 / 960));
            RROutput outputs[] = {output};
            ok = XRRSetCrtcConfig(display_, res, crtc, CurrentTime, 0, 0, mode, RR_Rotate_0,
                                  outputs, 1) == RRSetConfigSuccess;
        }
        XUngrabServer(display_);
    }
    XRRFreeScreenResources(res);
    XSync(display_, False);
    // Success also requires the root window, as the server now reports it, to have the requested
    // size.
    return ok && rootWidth() == width && rootHeight() == height;
}

int X11TestClient::xrandr(const QStringList& args, QString* output) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("xrandr"), args);
    // The call returns -1 if xrandr fails to start, runs past 30 seconds or crashes; otherwise it
    // returns xrandr's exit code, with error messages merged into the captured output.
    if (!p.waitForFinished(30000))
        return -1;
    if (output)
        *output = QString::fromLocal8Bit(p.readAll());
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

}  // namespace vexora::test
