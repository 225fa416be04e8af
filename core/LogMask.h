#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringView>

namespace vexora {

// Compact JSON of `o` for the log: the values of "password", "token", "grant",
// "code" and "sms_code" are replaced by "***" at every depth (inside nested
// objects and arrays too); a text over 240 UTF-16 code units is cut to 240
// and "…" appended. Only what can reach the kept part is written, so a large
// message costs no more than a small one.
QString maskedLogText(const QJsonObject& o);

// Text that came from outside, as part of one log line: control characters
// (line breaks included) written as escapes, and a text over 240 UTF-16 code
// units cut to 240 with "…(共 N 字)" appended, N its full length.
QString clippedLogText(QStringView text);

// A whole line as the process log writes it: escaped as clippedLogText does
// and cut at kLogLineMaxChars the same way, so that whatever a caller hands
// the logger becomes exactly one line. A line that needs neither comes back
// unchanged.
QString oneLogLine(const QString& line);

inline constexpr int kMaskedLogMaxChars = 240;
inline constexpr int kClippedLogMaxChars = 240;
// Room for the longest line the programs compose (several clipped texts and a
// masked message) with a wide margin.
inline constexpr int kLogLineMaxChars = 4096;

}  // namespace vexora
