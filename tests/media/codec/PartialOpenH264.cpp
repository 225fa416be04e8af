// A stand-in codec library that lacks WelsDestroyDecoder: the loader must pass it over.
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
}
