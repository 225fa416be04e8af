#include "media/capture/X11SharedImage.h"

#include <X11/Xutil.h>
#include <sys/ipc.h>
#include <sys/shm.h>

namespace vexora {

X11SharedImage::X11SharedImage(Display* display, XImage* image) : display_(display), image_(image) {
    segment_.shmid = -1;
    segment_.shmaddr = nullptr;
}

std::unique_ptr<X11SharedImage> X11SharedImage::create(Display* display, X11ErrorTrap& trap,
                                                       Visual* visual, int depth, int width,
                                                       int height) {
    if (width <= 0 || height <= 0)
        return nullptr;
    std::unique_ptr<X11SharedImage> shared(new X11SharedImage(display, nullptr));
    X11SharedImage& s = *shared;
    // The image keeps a pointer to the segment description for every later request,
    // so it must be the member, not a local.
    XImage* image =
        XShmCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, nullptr,
                        &s.segment_, static_cast<unsigned>(width), static_cast<unsigned>(height));
    if (!image)
        return nullptr;
    s.image_ = image;
    const size_t bytes = static_cast<size_t>(image->bytes_per_line) * image->height;
    s.segment_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (s.segment_.shmid < 0)
        return nullptr;
    void* addr = shmat(s.segment_.shmid, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
        shmctl(s.segment_.shmid, IPC_RMID, nullptr);
        s.segment_.shmid = -1;
        return nullptr;
    }
    s.segment_.shmaddr = static_cast<char*>(addr);
    s.segment_.readOnly = False;
    image->data = s.segment_.shmaddr;
    trap.take();
    // The server may refuse the segment (another user, another IPC namespace); that
    // shows only as an asynchronous error, hence the round trip.
    const bool attached = XShmAttach(display, &s.segment_) && trap.sync() == 0;
    // Removal takes effect once both sides have detached.
    shmctl(s.segment_.shmid, IPC_RMID, nullptr);
    if (!attached)
        return nullptr;
    s.serverAttached_ = true;
    return shared;
}

X11SharedImage::~X11SharedImage() {
    if (serverAttached_) {
        XShmDetach(display_, &segment_);
        XSync(display_, False);
    }
    // The shared-memory image's destroy hook frees only the structure, not the pixels.
    if (image_)
        XDestroyImage(image_);
    if (segment_.shmaddr)
        shmdt(segment_.shmaddr);
}

bool X11SharedImage::fetch(Drawable drawable, int x, int y) {
    return XShmGetImage(display_, drawable, image_, x, y, AllPlanes) != 0;
}

}  // namespace vexora
