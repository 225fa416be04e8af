#include "media/codec/H264DecoderImpl.h"

#include "media/codec/ColorConversion.h"

#include <cstring>
#include <thread>

namespace vexora {

std::unique_ptr<H264Decoder> H264Decoder::create() {
    const OpenH264Api& api = openH264();
    if (!api.available)
        return nullptr;
    ISVCDecoder* raw = nullptr;
    if (api.createDecoder(&raw) != 0 || !raw)
        return nullptr;
    DecoderHandle handle(raw);

    SDecodingParam params;
    std::memset(&params, 0, sizeof(params));
    params.uiCpuLoad = 100;
    params.uiTargetDqLayer = 255;
    params.eEcActiveIdc = ERROR_CON_FRAME_COPY_CROSS_IDR;
    params.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_SVC;
    if (handle->Initialize(&params) != 0)
        return nullptr;
    return std::make_unique<H264DecoderImpl>(std::move(handle));
}

H264DecoderImpl::H264DecoderImpl(DecoderHandle decoder) : decoder_(std::move(decoder)) {}

int H264DecoderImpl::picturesHeldBack() const {
    int held = 0;
    if (decoder_->GetOption(DECODER_OPTION_NUM_OF_FRAMES_REMAINING_IN_BUFFER, &held) != 0)
        return 0;
    return held;
}

bool H264DecoderImpl::decode(const uint8_t* data, int length, std::vector<uint8_t>& bgra,
                             int& width, int& height, bool sizeOnly) {
    if (!decoder_ || !data || length <= 0)
        return false;
    unsigned char* planes[3] = {nullptr, nullptr, nullptr};
    SBufferInfo info;
    std::memset(&info, 0, sizeof(info));
    DECODING_STATE rc = decoder_->DecodeFrameNoDelay(data, length, planes, &info);
    if (rc == dsErrorFree && info.iBufferStatus != 1 && picturesHeldBack() > 0) {
        // The library keeps a High-profile picture for reordering even when the stream
        // has no B-frames; the picture held is the one this access unit carried.
        std::memset(&info, 0, sizeof(info));
        planes[0] = planes[1] = planes[2] = nullptr;
        rc = decoder_->FlushFrame(planes, &info);
    }
    if (rc != dsErrorFree || info.iBufferStatus != 1 || !planes[0])
        return false;

    const SSysMEMBuffer& pic = info.UsrData.sSystemBuffer;
    // A damaged stream can make the library report a picture of no size or with
    // planes narrower than the picture; there is nothing to show then.
    if (pic.iWidth <= 0 || pic.iHeight <= 0 || !planes[1] || !planes[2] ||
        pic.iStride[0] < pic.iWidth || pic.iStride[1] < (pic.iWidth + 1) / 2)
        return false;
    width = pic.iWidth;
    height = pic.iHeight;
    if (sizeOnly) {
        bgra.clear();
        return true;
    }
    bgra.resize(static_cast<size_t>(width) * height * 4);
    const I420View view{planes[0], planes[1], planes[2], pic.iStride[0], pic.iStride[1]};
    i420ToBgra(view, width, height, bgra.data(), std::thread::hardware_concurrency());
    return true;
}

}  // namespace vexora
