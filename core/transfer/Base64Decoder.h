#pragma once

#include <QByteArray>
#include <QStringView>

#include <optional>

namespace vexora {

// Strict base64 (the standard alphabet) for relayed file pieces, as fast on
// random bytes as on repetitive ones. It accepts and refuses exactly what
// QByteArray::fromBase64Encoding with AbortOnBase64DecodingErrors does:
// padding optional, but when present it completes a multiple of four and ends
// the text; a single character left over is ignored; any other character
// (white space included) refuses the whole text.
class Base64Decoder {
public:
    static std::optional<QByteArray> decode(QStringView text);
};

}  // namespace vexora
