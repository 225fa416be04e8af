// Binary messages from the signalling server: the relay envelope around a
// media frame, and the frame inside it as the viewer reads it.
#include "session/MediaFrame.h"
#include "session/RelayEnvelope.h"
#include "tests/fuzz/FuzzCheck.h"

using namespace vexora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray message(reinterpret_cast<const char*>(data), qsizetype(size));
    const QByteArrayView frame = RelayEnvelope::unwrap(message);
    // An input counts as an envelope when it has at least kMinMessage bytes and starts with
    // kMarker. unwrap must then return a non-empty view of exactly the bytes from kFrameOffset on,
    // and an empty view for any other input.
    const bool envelope =
        message.size() >= RelayEnvelope::kMinMessage && message.at(0) == RelayEnvelope::kMarker;
    fuzz::check(
        frame.isEmpty() != envelope &&
            (!envelope || frame == QByteArrayView(message).sliced(RelayEnvelope::kFrameOffset)),
        "the frame is everything after the id field of an envelope");
    if (!envelope)
        return 0;
    const MediaFrame m(reinterpret_cast<const uint8_t*>(frame.data()), size_t(frame.size()));
    if (m.valid())
        m.pcmFrames();
    // The id is read back from the kIdBytes that follow the marker byte. wrap must succeed exactly
    // when canAddress accepts that id, and unwrapping its result must give the same frame.
    const QString id = QString::fromUtf8(message.mid(1, RelayEnvelope::kIdBytes));
    const QByteArray again = RelayEnvelope::wrap(id, frame.toByteArray());
    fuzz::check(RelayEnvelope::canAddress(id) == !again.isEmpty() &&
                    (again.isEmpty() || RelayEnvelope::unwrap(again) == frame),
                "an addressable id wraps the frame back");
    return 0;
}
