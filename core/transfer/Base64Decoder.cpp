/*
 * Decodes base64 in groups of four characters, three bytes each, and then decodes the two or three
 * characters left over. Validity is gathered into one OR mask instead of being checked per
 * character, and the text is refused only after all output is written. The table maps ASCII codes
 * to sextets and every other code to kInvalid.
 */
#include "core/transfer/Base64Decoder.h"

#include <array>
#include <cstdint>

namespace vexora {
namespace {

constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 128> makeTable() {
    std::array<std::uint8_t, 128> t{};
    for (auto& v : t)
        v = kInvalid;
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::uint8_t i = 0; i < 64; ++i)
        t[std::uint8_t(alphabet[i])] = i;
    return t;
}

constexpr std::array<std::uint8_t, 128> kTable = makeTable();

// The six bits of `c`, or kInvalid.
inline std::uint8_t sextet(char16_t c) {
    // Characters of 128 and above are invalid without any table lookup.
    return c < 128 ? kTable[c] : kInvalid;
}

}  // namespace

std::optional<QByteArray> Base64Decoder::decode(QStringView text) {
    qsizetype end = text.size();
    int padding = 0;
    while (end > 0 && text[end - 1] == u'=') {
        --end;
        ++padding;
    }
    // "QQ==" passes, but "QQ=" (length 3, one pad) is refused. An '=' anywhere but at the end is
    // caught as invalid by the table.
    if (padding > 2 || (padding > 0 && text.size() % 4 != 0))
        return std::nullopt;
    const char16_t* in = text.utf16();
    const qsizetype quads = end / 4;
    const qsizetype rest = end % 4;
    // An end of 6 gives one quad and a rest of 2, so 3 + 1 = 4 bytes. A rest of 1 adds no byte,
    // but that character is still validated below.
    QByteArray out(quads * 3 + (rest >= 2 ? rest - 1 : 0), Qt::Uninitialized);
    auto* o = reinterpret_cast<std::uint8_t*>(out.data());
    // Any invalid character sets every bit of `bad` at its position's byte.
    std::uint32_t bad = 0;
    for (qsizetype q = 0; q < quads; ++q, in += 4, o += 3) {
        const std::uint32_t a = sextet(in[0]), b = sextet(in[1]), c = sextet(in[2]),
                            d = sextet(in[3]);
        // Valid sextets stay below 64, so bit 7 can only come from kInvalid (0xFF). Garbage
        // written from an invalid value is discarded with the result.
        bad |= a | b | c | d;
        const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
        o[0] = std::uint8_t(v >> 16);
        o[1] = std::uint8_t(v >> 8);
        o[2] = std::uint8_t(v);
    }
    std::uint32_t v = 0;
    for (qsizetype i = 0; i < rest; ++i) {
        const std::uint32_t s = sextet(in[i]);
        bad |= s;
        // The mask keeps an invalid value from spilling into the neighbouring bits.
        v = (v << 6) | (s & 0x3F);
    }
    if (bad & 0x80)
        return std::nullopt;
    if (rest == 2) {
        // Two characters hold 12 bits, so the byte is the top 8 and the low 4 bits are dropped.
        // Three characters hold 18 bits, giving two bytes, and the low 2 bits are dropped.
        o[0] = std::uint8_t(v >> 4);
    } else if (rest == 3) {
        o[0] = std::uint8_t(v >> 10);
        o[1] = std::uint8_t(v >> 2);
    }
    return out;
}

}  // namespace vexora
