/*
 * Turns one listing entry from the peer into display texts, reading numbers only through
 * PeerNumber so that a missing or malformed value leaves its cell empty. folderType is shared with
 * the local model, so both panes mark folders alike.
 */
#include "session/files/RemoteListing.h"

#include "session/PeerNumber.h"
#include "session/files/FormatByteSize.h"

#include <QDateTime>

namespace vexora {

QString RemoteListingRow::folderType() {
    return QStringLiteral("文件夹");
}

QString RemoteListingRow::unlistedNote(const QJsonValue& count) {
    const auto n = PeerNumber::toUInt32(count);
    // No count, a malformed count and zero all give no note.
    if (!n || *n == 0)
        return QString();
    return QStringLiteral("%1 个条目的名称无法显示").arg(*n);
}

RemoteListingRow RemoteListingRow::fromEntry(const QJsonObject& entry) {
    RemoteListingRow row;
    row.name = entry.value(QLatin1String("name")).toString();
    row.folder = entry.value(QLatin1String("dir")).toBool(false);
    if (row.folder) {
        row.type = folderType();
    } else {
        row.type = QStringLiteral("文件");
        // Only files get a size: a folder's size cell stays empty even when the peer sends one.
        if (const auto size = PeerNumber::toUInt64(entry.value(QLatin1String("size"))))
            row.size = formatByteSize(*size);
    }
    // Seconds beyond what a date can hold give an invalid date, shown as nothing.
    constexpr std::uint64_t kMaxSeconds = 253402300799ull;  // 9999-12-31 23:59:59 UTC
    const auto mtime = PeerNumber::positiveStamp(entry.value(QLatin1String("mtime")));
    if (mtime && *mtime <= kMaxSeconds)
        row.time = QDateTime::fromSecsSinceEpoch(qint64(*mtime))
                       .toString(QStringLiteral("yyyy/MM/dd hh:mm"));
    return row;
}

}  // namespace vexora
