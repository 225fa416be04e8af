#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QtGlobal>

class QTreeWidget;
class QTreeWidgetItem;

namespace vexora {

// One row of the file browser's transfer table, for uploads and downloads
// alike: 0 source file name, 1 source folder, 2 destination folder, 3 size,
// 4 status, 5 speed, 6 time, 7 channel.
class TransferRow {
public:
    static QTreeWidgetItem* add(QTreeWidget* table, const QString& name,
                                const QString& sourceFolder, const QString& destinationFolder,
                                quint64 size, const QString& status);
    // Status, speed in bytes a second (none when negative), time since
    // `started` (the monotonic clock: setting the date moves neither) and the channel.
    static void update(QTreeWidgetItem* row, const QElapsedTimer& started, const QString& status,
                       qint64 speed, int channel);
    // The row's last update: complete or failed, and a channel that is no
    // longer being connected, whether or not one was ever reported.
    static void end(QTreeWidgetItem* row, const QElapsedTimer& started, bool ok, qint64 speed,
                    int channel);
    // Bytes a second of `bytes` moved since `started`; 0 before a millisecond has passed.
    static qint64 speed(quint64 bytes, const QElapsedTimer& started);
    // A failed row: its status, and `why` in full as the status's tooltip.
    static void fail(QTreeWidgetItem* row, const QString& status, const QString& why);
    // "%1%" of `done` in `total` (0 of nothing).
    static QString percent(quint64 done, quint64 total);

    static QString failed() { return QStringLiteral("✗ 失败"); }
    static QString complete() { return QStringLiteral("✓ 完成"); }
    // Every byte sent; the peer has not yet said that it saved the file.
    static QString awaitingConfirmation() { return QStringLiteral("等待对方确认…"); }
};

}  // namespace vexora
