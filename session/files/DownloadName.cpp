/*
 * Checks a peer's entry name before it becomes a local file name. problem rejects non-names,
 * separators, over-long names and control characters; the other checks flag names that mislead on
 * screen, and twinIn looks in a folder for a look-alike of the name.
 */
#include "session/files/DownloadName.h"

#include <QFileInfo>
#include <QList>

namespace vexora {
namespace {

// Characters that change how the text around them is drawn, so that the name
// on screen would read differently from the name on disk.
bool bidiControl(uint c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

QString DownloadName::problem(const QString& name) {
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return QStringLiteral("不是文件名");
    if (name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')))
        return QStringLiteral("名称含有“/”或“\\”");
    // Measured in UTF-8 bytes, not characters: 100 three-byte CJK characters make 300 bytes and
    // fail.
    if (name.toUtf8().size() > kMaxBytes)
        return QStringLiteral("名称过长");
    // Walked by code point after toUcs4, so a character outside the BMP is one value, not two
    // surrogates.
    for (const uint c : name.toUcs4()) {
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0) || bidiControl(c))
            return QStringLiteral("名称含有控制字符");
    }
    return {};
}

bool DownloadName::hidden(const QString& name) {
    return name.startsWith(QLatin1Char('.'));
}

bool DownloadName::blankAtEdge(const QString& name) {
    return !name.isEmpty() && (name.front().isSpace() || name.back().isSpace());
}

QString DownloadName::twinIn(const QString& folder, const QString& name) {
    for (const QString::NormalizationForm form :
         {QString::NormalizationForm_C, QString::NormalizationForm_D}) {
        const QString other = name.normalized(form);
        const QFileInfo entry(folder + QLatin1Char('/') + other);
        // other != name skips the form the name is already in; isSymLink also catches a dangling
        // link, which exists() misses.
        if (other != name && (entry.exists() || entry.isSymLink()))
            return other;
    }
    return {};
}

}  // namespace vexora
