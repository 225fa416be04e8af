/*
 * Builds an OpenH264 encoder tuned for real-time screen content and feeds it frames. create runs
 * init, which loads the library, fills parameters through fillParams and threadingFor, and sizes
 * the I420 planes once. encode converts each B, G, R, A frame into those planes, encodes them and
 * copies every layer's NAL bytes into the output. setBitrate changes target and maximum rates in
 * an order the library accepts.
 */
#include "media/codec/H264EncoderImpl.h"

#include "media/codec/ColorConversion.h"

#include <cstring>
#include <thread>

namespace vexora {

std::unique_ptr<H264Encoder> H264Encoder::create(int width, int height, int fps, int kbps) {
    auto impl = std::make_unique<H264EncoderImpl>();
    if (!impl->init(width, height, fps, kbps))
        return nullptr;
    return impl;
}

bool H264Encoder::libraryLoaded() {
    return openH264().available;
}

H264EncoderImpl::Threading H264EncoderImpl::threadingFor(unsigned cores) {
    Threading t;
    // Example: 8 cores give 4 threads and 4 fixed slices, 6 cores give 2 of each, and 2 cores give
    // one thread with the single-slice default.
    t.threads = cores >= 8 ? 4 : (cores >= 4 ? 2 : 1);
    if (cores >= 4) {
        t.sliceMode = SM_FIXEDSLCNUM_SLICE;
        t.sliceNum = t.threads;
    }
    return t;
}

void H264EncoderImpl::fillParams(SEncParamExt& p, int fps, int kbps) const {
    p.iUsageType = SCREEN_CONTENT_REAL_TIME;
    p.iPicWidth = width_;
    p.iPicHeight = height_;
    // Rates arrive in kbps and go to the library in bits per second; the maximum is twice the
    // target here and 1.5 times it after setBitrate.
    p.iTargetBitrate = kbps * 1000;
    p.iRCMode = RC_BITRATE_MODE;
    p.fMaxFrameRate = static_cast<float>(fps);
    p.iTemporalLayerNum = 1;
    p.iSpatialLayerNum = 1;
    SSpatialLayerConfig& layer = p.sSpatialLayers[0];
    layer.iVideoWidth = width_;
    layer.iVideoHeight = height_;
    layer.fFrameRate = static_cast<float>(fps);
    layer.iSpatialBitrate = kbps * 1000;
    layer.iMaxSpatialBitrate = kbps * 2000;
    // OpenH264's own decoder holds one picture back on High-profile streams; a
    // Baseline CAVLC stream comes out of every decoder when its own access unit goes in.
    layer.uiProfileIdc = PRO_BASELINE;
    layer.uiLevelIdc = LEVEL_5_1;
    const Threading t = threadingFor(std::thread::hardware_concurrency());
    layer.sSliceArgument.uiSliceMode = static_cast<SliceModeEnum>(t.sliceMode);
    if (t.sliceNum > 0)
        layer.sSliceArgument.uiSliceNum = static_cast<unsigned>(t.sliceNum);
    p.iComplexityMode = LOW_COMPLEXITY;
    p.uiIntraPeriod = 0;  // key frames: the first one and forced ones only
    p.eSpsPpsIdStrategy = CONSTANT_ID;
    // Zero selects CAVLC, which together with the Baseline profile above keeps decoders from
    // holding a picture back.
    p.iEntropyCodingModeFlag = 0;
    // With frame skipping on, encode can return true with no data when rate control drops a frame.
    p.bEnableFrameSkip = true;
    p.iMaxBitrate = kbps * 2000;
    p.iMaxQp = 42;
    p.iMinQp = 10;
    p.iMultipleThreadIdc = static_cast<unsigned short>(t.threads);
    p.bUseLoadBalancing = false;
    p.iLoopFilterDisableIdc = 0;
    p.bEnableDenoise = false;
    p.bEnableBackgroundDetection = true;
    p.bEnableAdaptiveQuant = true;
}

bool H264EncoderImpl::init(int width, int height, int fps, int kbps) {
    const OpenH264Api& api = openH264();
    if (!api.available || width <= 0 || height <= 0)
        return false;
    ISVCEncoder* raw = nullptr;
    if (api.createEncoder(&raw) != 0 || !raw)
        return false;
    // Owned from here on, so each later failure path releases the instance through the handle.
    encoder_.reset(raw);
    width_ = width;
    height_ = height;

    SEncParamExt params;
    std::memset(&params, 0, sizeof(params));
    // Defaults come first, so fields that fillParams leaves alone carry the library's values
    // rather than zeros.
    encoder_->GetDefaultParams(&params);
    fillParams(params, fps, kbps);
    if (encoder_->InitializeExt(&params) != 0) {
        encoder_.reset();
        return false;
    }
    planeY_.assign(static_cast<size_t>(width) * height, 0);
    // Chroma planes cover the full 2x2 blocks only and start at 128, the neutral chroma value.
    planeU_.assign(static_cast<size_t>(width / 2) * (height / 2), 128);
    planeV_.assign(planeU_.size(), 128);
    return true;
}

bool H264EncoderImpl::encode(const uint8_t* bgra, int stride, EncodedFrame& out) {
    if (!encoder_ || !bgra)
        return false;
    bgraToI420(bgra, stride, width_, height_,
               {planeY_.data(), planeU_.data(), planeV_.data(), width_, width_ / 2});

    SSourcePicture pic;
    std::memset(&pic, 0, sizeof(pic));
    pic.iColorFormat = videoFormatI420;
    pic.iStride[0] = width_;
    pic.iStride[1] = width_ / 2;
    pic.iStride[2] = width_ / 2;
    pic.pData[0] = planeY_.data();
    pic.pData[1] = planeU_.data();
    pic.pData[2] = planeV_.data();
    pic.iPicWidth = width_;
    pic.iPicHeight = height_;
    pic.uiTimeStamp = 0;

    SFrameBSInfo info;
    std::memset(&info, 0, sizeof(info));
    if (encoder_->EncodeFrame(&pic, &info) != 0)
        return false;
    out.data.clear();
    if (info.eFrameType == videoFrameTypeSkip)
        return true;
    out.keyFrame = info.eFrameType == videoFrameTypeIDR || info.eFrameType == videoFrameTypeI;
    for (int l = 0; l < info.iLayerNum; ++l) {
        const SLayerBSInfo& layer = info.sLayerInfo[l];
        size_t bytes = 0;
        for (int n = 0; n < layer.iNalCount; ++n)
            bytes += static_cast<size_t>(layer.pNalLengthInByte[n]);
        if (bytes > 0)
            out.data.insert(out.data.end(), layer.pBsBuf, layer.pBsBuf + bytes);
    }
    return true;
}

void H264EncoderImpl::forceKeyFrame() {
    if (encoder_)
        encoder_->ForceIntraFrame(true, -1);
}

void H264EncoderImpl::setBitrate(int kbps) {
    if (!encoder_)
        return;
    SBitrateInfo target{SPATIAL_LAYER_ALL, kbps * 1000};
    SBitrateInfo max{SPATIAL_LAYER_ALL, kbps * 1500};
    // The library refuses a target above the maximum in force, and the maximum
    // set for all layers leaves the one layer's own: a rise moves both first.
    SBitrateInfo current{SPATIAL_LAYER_ALL, 0};
    // Reads the maximum currently in force to choose between the rising and the falling order.
    encoder_->GetOption(ENCODER_OPTION_MAX_BITRATE, &current);
    // Example: after init at 2000 kbps the maximum is 4,000,000 bps; setBitrate(2500) asks for
    // 3,750,000, which is lower, so the 2,500,000 target goes in first under the old maximum, then
    // the maximum drops. A rise to 4000 kbps instead sets 6,000,000 on layer 0 and on all layers
    // before the target.
    if (max.iBitrate > current.iBitrate) {
        SBitrateInfo layerMax{SPATIAL_LAYER_0, max.iBitrate};
        encoder_->SetOption(ENCODER_OPTION_MAX_BITRATE, &layerMax);
        encoder_->SetOption(ENCODER_OPTION_MAX_BITRATE, &max);
        encoder_->SetOption(ENCODER_OPTION_BITRATE, &target);
    } else {
        encoder_->SetOption(ENCODER_OPTION_BITRATE, &target);
        encoder_->SetOption(ENCODER_OPTION_MAX_BITRATE, &max);
    }
}

}  // namespace vexora
