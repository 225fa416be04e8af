// A stand-in codec library with all four entry points whose constructor appends the
// path of the file it was loaded from to $VEXORA_OPENH264_MARKER: proof that its code
// ran, even when the loader unloads it again at once.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

extern "C" {
int WelsCreateSVCEncoder(void** out) {
    *out = nullptr;
    return 1;
}
void WelsDestroySVCEncoder(void*) {}
long WelsCreateDecoder(void** out) {
    *out = nullptr;
    return 1;
}
void WelsDestroyDecoder(void*) {}
}

namespace {

// Its own address (internal, so never taken from another library) names the file.
__attribute__((constructor)) void markLoaded() {
    const char* marker = std::getenv("VEXORA_OPENH264_MARKER");
    Dl_info info{};
    if (!marker || ::dladdr(reinterpret_cast<void*>(&markLoaded), &info) == 0)
        return;
    if (FILE* f = std::fopen(marker, "a")) {
        std::fprintf(f, "%s\n", info.dli_fname ? info.dli_fname : "?");
        std::fclose(f);
    }
}

}  // namespace
