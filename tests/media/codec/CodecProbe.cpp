// Reports whether the codec factories give an encoder and a decoder, asked twice each,
// so a test can run it where the codec library is hidden.
#include "media/codec/H264Decoder.h"
#include "media/codec/H264Encoder.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    for (int i = 0; i < 2; ++i) {
        const bool enc = vexora::H264Encoder::create(64, 64, 30, 500) != nullptr;
        const bool dec = vexora::H264Decoder::create() != nullptr;
        std::printf("encoder=%s decoder=%s\n", enc ? "ok" : "null", dec ? "ok" : "null");
    }
    return 0;
}
