/*
 * Receives the portal's screen cast over PipeWire on a loop thread of its own. open() builds the
 * loop, context and core from the portal's descriptor, connects an input stream with a format
 * offer, starts the loop, and waits until onParamChanged reports the negotiated format through a
 * condition variable. For each buffer, onProcess has deliver() validate the layout with
 * describeBlock, skip buffers that come too soon, downscale with FrameConverter and call the frame
 * callback. State the caller's thread shares with the loop thread is changed under the loop lock.
 */
#include "media/capture/PortalStream.h"

#include "core/SteadyClock.h"
#include "media/capture/ScreenCapture.h"

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <chrono>
#include <utility>

#include <unistd.h>

namespace vexora {

namespace {

const spa_pod* buildEnumFormat(spa_pod_builder* b) {
    // Sizes from 1x1 to 8192x8192 and rates from 0 to 240 are accepted; the defaults are 1920x1080
    // at 60.
    spa_rectangle sizeDefault{1920, 1080}, sizeMin{1, 1}, sizeMax{8192, 8192};
    spa_fraction rateDefault{60, 1}, rateMin{0, 1}, rateMax{240, 1};
    return static_cast<const spa_pod*>(spa_pod_builder_add_object(
        b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat,                         //
        SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),                  //
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),              //
        SPA_FORMAT_VIDEO_format,                                                 //
        SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_BGRA,  //
                               SPA_VIDEO_FORMAT_RGBA, SPA_VIDEO_FORMAT_BGRx,     //
                               SPA_VIDEO_FORMAT_RGBx),                           //
        SPA_FORMAT_VIDEO_size,                                                   //
        SPA_POD_CHOICE_RANGE_Rectangle(&sizeDefault, &sizeMin, &sizeMax),        //
        SPA_FORMAT_VIDEO_framerate,                                              //
        SPA_POD_CHOICE_RANGE_Fraction(&rateDefault, &rateMin, &rateMax)));
}

// Asks for 2 to 16 buffers (default 4), each with one data block in plain memory, which onProcess
// reads directly.
const spa_pod* buildBuffers(spa_pod_builder* b) {
    return static_cast<const spa_pod*>(spa_pod_builder_add_object(
        b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers,             //
        SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(4, 2, 16),  //
        SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),                       //
        SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemPtr)));
}

}  // namespace

// Static trampolines for PipeWire's C callbacks; the user data is the PortalStream passed to
// pw_stream_add_listener.
struct PortalStream::Listener {
    static void paramChanged(void* data, uint32_t id, const spa_pod* param) {
        static_cast<PortalStream*>(data)->onParamChanged(id, param);
    }
    static void process(void* data) { static_cast<PortalStream*>(data)->onProcess(); }
    static pw_stream_events make() {
        pw_stream_events events{};
        events.version = 0;
        events.param_changed = paramChanged;
        events.process = process;
        return events;
    }
    static const pw_stream_events kEvents;
};

// One event table is shared by every stream.
const pw_stream_events PortalStream::Listener::kEvents = PortalStream::Listener::make();

PortalStream::PortalStream(DiagnosticSink diagnostics)
    : diagnostics_(std::move(diagnostics)), videoFormat_(SPA_VIDEO_FORMAT_BGRA) {}

// Teardown order matters: the loop thread must be gone before the objects it serves.
PortalStream::~PortalStream() {
    running_ = false;
    // Stopping joins the loop thread, so no callback runs while the objects below are released.
    if (loop_)
        pw_thread_loop_stop(loop_.get());
    // The stream is released while the hook in listener_ is still alive.
    stream_.reset();  // before its listener's hook is freed
    core_.reset();
    context_.reset();
    loop_.reset();
}

bool PortalStream::open(int fd, uint32_t nodeId, int formatTimeoutMs) {
    // Called on every open().
    pw_init(nullptr, nullptr);
    loop_.reset(pw_thread_loop_new("vexora-cap", nullptr));
    if (!loop_) {
        // Until the core takes the descriptor, each failure closes it here.
        close(fd);
        return false;
    }
    // The loop lock is held through setup and connect, until the stream is fully wired.
    pw_thread_loop_lock(loop_.get());
    context_.reset(pw_context_new(pw_thread_loop_get_loop(loop_.get()), nullptr, 0));
    if (!context_) {
        pw_thread_loop_unlock(loop_.get());
        close(fd);
        diagnostics_("pw context NULL");
        return false;
    }
    core_.reset(pw_context_connect_fd(context_.get(), fd, nullptr, 0));  // owns fd from here on
    if (!core_) {
        pw_thread_loop_unlock(loop_.get());
        diagnostics_("pw connect_fd NULL");
        return false;
    }
    stream_.reset(
        pw_stream_new(core_.get(), "vexora-screencast",
                      pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                        "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr)));
    if (!stream_) {
        pw_thread_loop_unlock(loop_.get());
        diagnostics_("pw stream NULL");
        return false;
    }
    // The hook lives on the heap so its address stays fixed for the stream's lifetime.
    listener_ = std::make_unique<spa_hook>();
    pw_stream_add_listener(stream_.get(), listener_.get(), &Listener::kEvents, this);
    uint8_t storage[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    const spa_pod* params[] = {buildEnumFormat(&builder)};
    // AUTOCONNECT links to the portal's node; MAP_BUFFERS makes datas[0].data a readable pointer.
    const int res = pw_stream_connect(
        stream_.get(), PW_DIRECTION_INPUT, nodeId,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
        params, 1);
    pw_thread_loop_unlock(loop_.get());
    if (res < 0) {
        diagnostics_("pw_stream_connect res=" + std::to_string(res));
        return false;
    }
    if (pw_thread_loop_start(loop_.get()) < 0) {
        diagnostics_("pw loop start fail");
        return false;
    }
    // Only a failed loop start leaves loopStarted_ false.
    loopStarted_ = true;

    bool got = false;
    {
        std::unique_lock<std::mutex> lock(formatMutex_);
        // The predicate covers a format that arrives before the wait begins; after
        // formatTimeoutMs, got is false.
        got = formatReady_.wait_for(lock, std::chrono::milliseconds(formatTimeoutMs),
                                    [this] { return formatKnown_; });
    }
    diagnostics_("fmt_wait got=" + std::to_string(got ? 1 : 0) + " " +
                 std::to_string(outputWidth_) + "x" + std::to_string(outputHeight_));
    // Success needs a negotiated format and a non-zero output size.
    return got && outputWidth_ > 0 && outputHeight_ > 0;
}

void PortalStream::lockLoop() {
    if (loop_)
        pw_thread_loop_lock(loop_.get());  // recursive: stop() from a frame callback is fine
}

void PortalStream::unlockLoop() {
    if (loop_)
        pw_thread_loop_unlock(loop_.get());
}

void PortalStream::start(FrameCallback onFrame, int intervalMs) {
    lockLoop();
    onFrame_ = std::move(onFrame);
    interval_ = intervalMs;
    // Zero makes the first buffer after start() due at once.
    lastFrameNs_ = 0;
    running_ = true;
    unlockLoop();
}

// Taking the loop lock waits for a callback in progress; with running cleared under
// it, no later buffer reaches the callback.
void PortalStream::stop() {
    lockLoop();
    running_ = false;
    unlockLoop();
}

void PortalStream::setMaxResolution(int maxWidth, int maxHeight) {
    lockLoop();
    maxWidth_ = maxWidth;
    maxHeight_ = maxHeight;
    // With a format already known, the new limits take effect now; otherwise onParamChanged
    // applies them.
    if (sourceWidth_ >= 1)
        applyScale();
    unlockLoop();
}

// scale_ and both output sizes always change together, either under the loop lock or on the loop
// thread, so deliver() sees a matching set.
void PortalStream::applyScale() {
    const ScreenCapture::ScaledSize s =
        ScreenCapture::scaleFor(sourceWidth_, sourceHeight_, maxWidth_, maxHeight_);
    scale_ = s.scale;
    outputWidth_ = s.width;
    outputHeight_ = s.height;
}

bool PortalStream::dueForDelivery(int64_t nowNs, int64_t lastNs, int intervalMs) {
    // The elapsed time is truncated to whole milliseconds, with 2 ms of slack. For example, with
    // interval 33 and 31,500,000 ns elapsed, 31 >= 31, so the buffer is due.
    return lastNs == 0 || (nowNs - lastNs) / 1000000 >= intervalMs - 2;
}

void PortalStream::onParamChanged(uint32_t id, const spa_pod* param) {
    // Only Format params describing raw video are used; all others are ignored.
    if (!param || id != SPA_PARAM_Format)
        return;
    uint32_t mediaType = 0, mediaSubtype = 0;
    if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 ||
        mediaType != SPA_MEDIA_TYPE_video || mediaSubtype != SPA_MEDIA_SUBTYPE_raw)
        return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0)
        return;
    videoFormat_ = info.format;
    sourceWidth_ = int(info.size.width);
    sourceHeight_ = int(info.size.height);
    // The output size is set before formatKnown_, so the waiter in open() sees it.
    applyScale();
    {
        std::lock_guard<std::mutex> lock(formatMutex_);
        formatKnown_ = true;
    }
    formatReady_.notify_all();

    // Buffer requirements are sent once the format is accepted.
    uint8_t storage[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    const spa_pod* params[] = {buildBuffers(&builder)};
    pw_stream_update_params(stream_.get(), params, 1);
}

void PortalStream::onProcess() {
    if (!stream_)
        return;
    pw_buffer* b = pw_stream_dequeue_buffer(stream_.get());
    if (!b)
        return;
    spa_buffer* buf = b->buffer;
    // running_ and onFrame_ are read on the loop thread; start() and stop() change them under the
    // loop lock.
    if (buf->n_datas >= 1 && buf->datas[0].data && running_ && onFrame_ && outputWidth_ > 0 &&
        outputHeight_ > 0) {
        const spa_data& d = buf->datas[0];
        deliver(static_cast<const uint8_t*>(d.data), d.maxsize, d.chunk->offset, d.chunk->size,
                d.chunk->stride);
    }
    // Each dequeued buffer is queued back, including ones that deliver nothing, so the producer
    // gets it back.
    pw_stream_queue_buffer(stream_.get(), b);
}

bool PortalStream::describeBlock(const uint8_t* mapped, uint32_t maxSize, uint32_t chunkOffset,
                                 uint32_t chunkSize, int32_t chunkStride, int width, int height,
                                 uint32_t videoFormat, FrameConverter::Source* out) {
    // A chunk stride of 0 or below is taken to mean packed rows of width * 4 bytes.
    const int64_t pitch = chunkStride > 0 ? chunkStride : int64_t(width) * 4;
    if (!mapped || width <= 0 || height <= 0 || pitch <= 0)
        return false;
    // Offset and size must lie inside the mapped block. The size check uses subtraction, so uint32
    // arithmetic cannot wrap.
    if (chunkOffset > maxSize || chunkSize > maxSize - chunkOffset)
        return false;
    // The chunk must hold all rows. For example, 1920x1080 with pitch 7680 needs at least
    // 8,294,400 bytes.
    if (int64_t(chunkSize) < int64_t(height) * pitch)
        return false;
    out->data = mapped + chunkOffset;
    out->size = chunkSize;
    out->width = width;
    out->height = height;
    out->stride = int(pitch);
    // Only RGBx and RGBA count as red-first; BGRA and BGRx keep blue first.
    out->redFirst = videoFormat == SPA_VIDEO_FORMAT_RGBx || videoFormat == SPA_VIDEO_FORMAT_RGBA;
    out->bottomUp = false;
    return true;
}

void PortalStream::deliver(const uint8_t* mapped, uint32_t maxSize, uint32_t offset, uint32_t size,
                           int32_t stride) {
    FrameConverter::Source src;
    if (!describeBlock(mapped, maxSize, offset, size, stride, sourceWidth_, sourceHeight_,
                       videoFormat_, &src)) {
        if (!reportedBadBlock_) {
            reportedBadBlock_ = true;  // once: the producer keeps sending the same layout
            diagnostics_("pw short buffer off=" + std::to_string(offset) +
                         " size=" + std::to_string(size) + " max=" + std::to_string(maxSize) +
                         " stride=" + std::to_string(stride));
        }
        return;
    }
    const int64_t now = steadyNs();
    // Buffers that come too soon are dropped before any conversion work.
    if (!dueForDelivery(now, lastFrameNs_, interval_))
        return;
    lastFrameNs_ = now;
    CapturedFrame frame;
    // A failed conversion sends nothing, but lastFrameNs_ has already advanced.
    if (FrameConverter::convert(src, scale_, outputWidth_, outputHeight_, &frame))
        onFrame_(frame);
}

}  // namespace vexora
