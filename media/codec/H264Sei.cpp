/*
 * Writes and reads a fixed-size SEI message that carries a 16-byte tag and a 64-bit big-endian
 * value inside Annex-B access units. insertSei builds the NAL with buildSeiNal and places it
 * before the first slice found by insertionPoint. findSei walks NAL headers from the front, undoes
 * emulation prevention through readPayload and stops at the first slice, so it finds only messages
 * placed where insertSei puts them. isIdrFrame uses the same start-code walk.
 */
#include "media/codec/H264Sei.h"

#include <algorithm>

namespace vexora {

namespace {

constexpr size_t kPayloadSize = 27;  // type, size, 16-byte tag, 8-byte value, trailing bits
// Four start-code bytes, the NAL header byte and the 27 payload bytes: the smallest unit that can
// hold this message.
constexpr size_t kMinUnitForRead = 32;

SeiTag makeTag(const char (&text)[16]) {
    SeiTag tag{};
    // The 16 chars include the literal's terminating zero, so the text itself has 15 characters.
    for (size_t i = 0; i < tag.size(); ++i)
        tag[i] = static_cast<uint8_t>(text[i]);
    return tag;
}

// Types 1 (non-IDR slice) and 5 (IDR slice), whatever nal_ref_idc says.
bool isSliceHeader(uint8_t header) {
    // The mask drops the forbidden and nal_ref_idc bits and bit 2, so types 1 and 5 both leave 1;
    // e.g. header 0x65 gives 0x65 & 0x1B = 0x01.
    return (header & 0x1B) == 1;
}

bool startCodeAt(const uint8_t* data, size_t i) {
    // Callers keep i + 2 inside the buffer through their loop bounds.
    return data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1;
}

std::vector<uint8_t> buildSeiNal(const SeiTag& tag, uint64_t value) {
    std::array<uint8_t, kPayloadSize> payload{};
    // Payload type 5 and size 24 (16 tag bytes plus 8 value bytes); the last payload byte ends the
    // RBSP.
    payload[0] = 0x05;
    payload[1] = 0x18;
    for (size_t i = 0; i < tag.size(); ++i)
        payload[2 + i] = tag[i];
    for (size_t i = 0; i < 8; ++i)
        payload[18 + i] = static_cast<uint8_t>(value >> (56 - 8 * i));
    payload[26] = 0x80;

    std::vector<uint8_t> nal{0x00, 0x00, 0x00, 0x01, 0x06};
    nal.reserve(nal.size() + kPayloadSize + 8);
    int zeros = 0;
    for (size_t i = 0; i < payload.size(); ++i) {
        const uint8_t b = payload[i];
        // Emulation prevention: no 00 00 0x (x <= 3) may appear inside the NAL.
        if (i > 0 && zeros >= 2 && b <= 0x03) {
            nal.push_back(0x03);
            zeros = 0;
        }
        nal.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return nal;
}

size_t insertionPoint(const std::vector<uint8_t>& unit) {
    const uint8_t* d = unit.data();
    for (size_t i = 0; i + 3 < unit.size();) {
        if (!startCodeAt(d, i)) {
            ++i;
            continue;
        }
        if (isSliceHeader(d[i + 3]))
            return (i > 0 && d[i - 1] == 0) ? i - 1 : i;
        i += 3;
    }
    return 0;
}

// Reads the SEI payload that starts at `from`, dropping emulation-prevention bytes.
bool readPayload(const uint8_t* data, size_t length, size_t from,
                 std::array<uint8_t, kPayloadSize>& out) {
    size_t copied = 0;
    int zeros = 0;
    for (size_t j = from; j < length && copied < kPayloadSize; ++j) {
        const uint8_t b = data[j];
        // An 03 after two zeros is an emulation-prevention byte, not payload.
        if (b == 0x03 && zeros >= 2) {
            zeros = 0;
            continue;
        }
        out[copied++] = b;
        zeros = b == 0 ? zeros + 1 : 0;
    }
    // False when the unit ends before 27 payload bytes have been read.
    return copied == kPayloadSize;
}

}  // namespace

const SeiTag& frameSeqTag() {
    static const SeiTag tag = makeTag("VexoraFrameSeq1");
    return tag;
}

const SeiTag& echoTsTag() {
    static const SeiTag tag = makeTag("VexoraEchoTs-v1");
    return tag;
}

void insertSei(std::vector<uint8_t>& accessUnit, const SeiTag& tag, uint64_t value) {
    if (accessUnit.size() <= 4)
        return;
    const std::vector<uint8_t> nal = buildSeiNal(tag, value);
    const size_t at = insertionPoint(accessUnit);
    accessUnit.insert(accessUnit.begin() + static_cast<std::ptrdiff_t>(at), nal.begin(), nal.end());
}

void embedFrameSeq(std::vector<uint8_t>& accessUnit, uint64_t sequence) {
    insertSei(accessUnit, frameSeqTag(), sequence);
}

void embedEchoTs(std::vector<uint8_t>& accessUnit, uint64_t echoMs) {
    insertSei(accessUnit, echoTsTag(), echoMs);
}

bool findSei(const uint8_t* data, size_t length, const SeiTag& tag, uint64_t* out) {
    if (!data || !out || length <= 4)
        return false;
    for (size_t i = 0; i + 4 < length;) {
        if (!startCodeAt(data, i)) {
            ++i;
            continue;
        }
        const uint8_t header = data[i + 3];
        // Messages after the first slice are never searched.
        if (isSliceHeader(header))
            return false;
        std::array<uint8_t, kPayloadSize> p{};
        if ((header & 0x1F) == 6 && readPayload(data, length, i + 4, p) && p[0] == 0x05 &&
            p[1] == 0x18 && std::equal(tag.begin(), tag.end(), p.begin() + 2)) {
            uint64_t v = 0;
            for (size_t k = 0; k < 8; ++k)
                v = (v << 8) | p[18 + k];
            *out = v;
            return true;
        }
        i += 3;
    }
    return false;
}

bool extractFrameSeq(const uint8_t* data, size_t length, uint64_t* out) {
    if (!data || !out || length < kMinUnitForRead)
        return false;
    return findSei(data, length, frameSeqTag(), out);
}

bool extractEchoTs(const uint8_t* data, size_t length, uint64_t* out) {
    if (!data || !out || length < kMinUnitForRead)
        return false;
    return findSei(data, length, echoTsTag(), out);
}

bool isIdrFrame(const uint8_t* data, size_t length) {
    if (!data || length < 4)
        return false;
    for (size_t i = 0; i + 3 < length;) {
        if (!startCodeAt(data, i)) {
            ++i;
            continue;
        }
        const uint8_t type = data[i + 3] & 0x1F;
        // Only the first slice decides; other NAL types before it are passed over.
        if (type == 5)
            return true;
        if (type == 1)
            return false;
        i += 3;
    }
    return false;
}

}  // namespace vexora
