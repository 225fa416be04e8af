// Colour conversions, encoding and decoding at 1080p and 1440p, against memcpy of the
// same bytes, ffmpeg's libx264 (ultrafast, zerolatency) and ffmpeg's own H.264 decoder.
#include "bench/support/BenchTable.h"
#include "media/codec/ColorConversion.h"
#include "media/codec/H264Decoder.h"
#include "media/codec/H264Encoder.h"

#include <QCoreApplication>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
// 60 encode samples per size, which also bounds the decode samples; conversions take 31.
constexpr int kFrames = 60;
constexpr int kConvRuns = 31;

// A desktop with text-like strokes; one window moves a little every frame.
Bytes screenFrame(int w, int h, int index) {
    // Four bytes per pixel, with alpha 255. The window spans x from w/8 to w/2, shifted 4 px right
    // per index: at 1920 wide, frame 3 covers x 253 to 971. Strokes are 30 on alternate 12-row
    // bands where (7x + 3y) mod 11 < 3. The background is a gradient.
    Bytes img(size_t(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &img[(size_t(y) * w + x) * 4];
            const bool inWindow =
                x > w / 8 + index * 4 && x < w / 2 + index * 4 && y > h / 6 && y < h * 5 / 6;
            const bool stroke = inWindow && (y / 12) % 2 == 0 && ((x * 7 + y * 3) % 11 < 3);
            const uint8_t base = inWindow ? 240 : uint8_t(80 + 100 * y / h);
            p[0] = stroke ? 30 : base;
            p[1] = stroke ? 30 : uint8_t(inWindow ? 240 : 60 + 80 * x / w);
            p[2] = stroke ? 30 : uint8_t(inWindow ? 240 : 50);
            p[3] = 255;
        }
    return img;
}

struct I420 {
    Bytes y, u, v;
    int w, h;
    // Chroma planes are half size in each direction, with odd dimensions rounded down.
    I420(int width, int height)
        : y(size_t(width) * height),
          u(size_t(width / 2) * (height / 2)),
          v(size_t(width / 2) * (height / 2)),
          w(width),
          h(height) {}
    // Strides are w for luma and w / 2 for chroma, with no row padding.
    vexora::I420Planes planes() { return {y.data(), u.data(), v.data(), w, w / 2}; }
    vexora::I420View view() const { return {y.data(), u.data(), v.data(), w, w / 2}; }
};

std::string label(const char* what, int w, int h) {
    return std::string(what) + " " + std::to_string(w) + "x" + std::to_string(h);
}

struct AvCodecCtx {
    AVCodecContext* ctx = nullptr;
    // Frees the context on every return path, including the early ones.
    ~AvCodecCtx() { avcodec_free_context(&ctx); }
};

// ffmpeg's libx264 at the same bitrate and thread count; returns the median ms per frame.
double x264Millis(const std::vector<I420>& frames, int threads) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    AvCodecCtx c;
    // Returns 0 when this ffmpeg build lacks libx264 or the context can't be allocated.
    if (!codec || !(c.ctx = avcodec_alloc_context3(codec)))
        return 0;
    c.ctx->width = frames[0].w;
    c.ctx->height = frames[0].h;
    c.ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    c.ctx->time_base = {1, 60};
    c.ctx->bit_rate = 4000000;
    c.ctx->thread_count = threads;
    av_opt_set(c.ctx->priv_data, "preset", "ultrafast", 0);
    av_opt_set(c.ctx->priv_data, "tune", "zerolatency", 0);
    if (avcodec_open2(c.ctx, codec, nullptr) < 0)
        return 0;
    AVFrame* f = av_frame_alloc();
    AVPacket* pkt = av_packet_alloc();
    f->format = AV_PIX_FMT_YUV420P;
    f->width = c.ctx->width;
    f->height = c.ctx->height;
    int i = 0;
    const double us = vexora::bench::medianMicros(kFrames, [&] {
        // Cycles through the prepared frames, pointing the AVFrame at their planes without
        // copying. pts rises by one per call.
        const I420& src = frames[size_t(i) % frames.size()];
        f->data[0] = const_cast<uint8_t*>(src.y.data());
        f->data[1] = const_cast<uint8_t*>(src.u.data());
        f->data[2] = const_cast<uint8_t*>(src.v.data());
        f->linesize[0] = src.w;
        f->linesize[1] = f->linesize[2] = src.w / 2;
        f->pts = i++;
        avcodec_send_frame(c.ctx, f);
        // Packets are drained and discarded, so the timing holds no storage work.
        while (avcodec_receive_packet(c.ctx, pkt) == 0)
            av_packet_unref(pkt);
    });
    av_packet_free(&pkt);
    av_frame_free(&f);
    return us / 1000.0;
}

// ffmpeg's native decoder on our access units (one thread, like ours); median ms per frame.
double ffDecodeMillis(const std::vector<Bytes>& units) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AvCodecCtx c;
    if (!codec || !(c.ctx = avcodec_alloc_context3(codec)))
        return 0;
    c.ctx->thread_count = 1;
    if (avcodec_open2(c.ctx, codec, nullptr) < 0)
        return 0;
    AVFrame* f = av_frame_alloc();
    AVPacket* pkt = av_packet_alloc();
    size_t i = 0;
    // Feeds each access unit once, in encode order; the sample count is however many units our
    // encoder produced.
    const double us = vexora::bench::medianMicros(int(units.size()), [&] {
        const Bytes& au = units[i++];
        pkt->data = const_cast<uint8_t*>(au.data());
        pkt->size = int(au.size());
        avcodec_send_packet(c.ctx, pkt);
        while (avcodec_receive_frame(c.ctx, f) == 0)
            av_frame_unref(f);
    });
    av_packet_free(&pkt);
    av_frame_free(&f);
    return us / 1000.0;
}

void benchSize(int w, int h) {
    std::vector<Bytes> bgra;
    std::vector<I420> yuv;
    // Eight distinct frames, each also converted to I420, so the libx264 timing excludes colour
    // conversion.
    for (int i = 0; i < 8; ++i) {
        bgra.push_back(screenFrame(w, h, i));
        yuv.emplace_back(w, h);
        vexora::bgraToI420(bgra.back().data(), w * 4, w, h, yuv.back().planes());
    }
    const size_t frameBytes = size_t(w) * h * 4;
    Bytes copy(frameBytes);
    // Microsecond baseline for every row printed in "us".
    const double memcpyUs = vexora::bench::medianMicros(
        kConvRuns, [&] { std::memcpy(copy.data(), bgra[0].data(), frameBytes); });

    I420 out(w, h);
    const double toI420 = vexora::bench::medianMicros(
        kConvRuns, [&] { vexora::bgraToI420(bgra[0].data(), w * 4, w, h, out.planes()); });
    vexora::bench::printRow(label("BGRA->I420", w, h), toI420, "us", "memcpy same bytes", memcpyUs);

    // The encoder path: conversion and encoding, as the host runs it per captured frame.
    auto enc = vexora::H264Encoder::create(w, h, 60, 4000);
    std::vector<Bytes> units;
    int i = 0;
    // Empty outputs are not stored, so units can number fewer than 60. That count drives both
    // decode benchmarks.
    const double encodeUs = vexora::bench::medianMicros(kFrames, [&] {
        vexora::EncodedFrame f;
        enc->encode(bgra[size_t(i++) % bgra.size()].data(), w * 4, f);
        if (!f.data.empty())
            units.push_back(std::move(f.data));
    });
    vexora::bench::printRow(label("encode path (convert+encode)", w, h), encodeUs / 1000.0, "ms",
                            "libx264 ultrafast zerolat 4t", x264Millis(yuv, 4));

    auto dec = vexora::H264Decoder::create();
    size_t k = 0;
    Bytes pic;
    int pw = 0, ph = 0;
    // Walks units in encode order, matching the order ffDecodeMillis feeds them.
    const double decodeUs = vexora::bench::medianMicros(int(units.size()), [&] {
        const Bytes& au = units[k++];
        dec->decode(au.data(), int(au.size()), pic, pw, ph, true);
    });
    vexora::bench::printRow(label("decode (size only)", w, h), decodeUs / 1000.0, "ms",
                            "ffmpeg h264 decoder 1t", ffDecodeMillis(units));

    Bytes rgb(frameBytes);
    // Converts the same I420 frame `out` back once with one band and once with four.
    for (unsigned bands : {1u, 4u}) {
        const double us = vexora::bench::medianMicros(
            kConvRuns, [&] { vexora::i420ToBgra(out.view(), w, h, rgb.data(), bands); });
        vexora::bench::printRow(
            label(bands == 1 ? "I420->BGRA 1 band" : "I420->BGRA 4 bands", w, h), us, "us",
            "memcpy same bytes", memcpyUs);
    }
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // A tiny 64x64 encoder decides whether OpenH264 is present before any timing starts.
    if (!vexora::H264Encoder::create(64, 64, 30, 500)) {
        std::fprintf(stderr, "bench_h264: OpenH264 is not available\n");
        return 1;
    }
    benchSize(1920, 1080);
    benchSize(2560, 1440);
    return 0;
}
