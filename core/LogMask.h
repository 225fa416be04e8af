#pragma once

#include <QJsonObject>
#include <QString>

namespace vexora {

// Compact JSON of `o` for the log: the values of "password", "token", "grant",
// "code" and "sms_code" are replaced by "***" at every depth (inside nested
// objects and arrays too); a text over 240 UTF-16 code units is cut to 240
// and "…" appended.
QString maskedLogText(const QJsonObject& o);

inline constexpr int kMaskedLogMaxChars = 240;

}  // namespace vexora
