/*
 * Fills and updates one row of a transfer table, whose columns 0 to 7 hold the name, the source
 * and destination folders, size, status, speed, elapsed seconds and channel. add creates the row,
 * update rewrites the status and whatever progress is known, and end writes the final status and
 * settles the channel cell. add, update and end accept a missing table or row.
 */
#include "session/files/TransferRow.h"

#include "core/transfer/FileSender.h"
#include "session/files/FormatByteSize.h"
#include "widgets/OutsideText.h"

#include <QTreeWidget>

namespace vexora {
namespace {

const QString kConnecting = QStringLiteral("连接中…");

}  // namespace

QTreeWidgetItem* TransferRow::add(QTreeWidget* table, const QString& name,
                                  const QString& sourceFolder, const QString& destinationFolder,
                                  quint64 size, const QString& status) {
    if (!table)
        return nullptr;  // the run picker keeps no table
    auto* row = new QTreeWidgetItem(table);
    row->setText(0, OutsideText::controlsShown(name));
    row->setText(1, OutsideText::plain(sourceFolder));
    row->setText(2, OutsideText::plain(destinationFolder));
    row->setText(3, formatByteSize(size));
    row->setText(4, status);
    // The columns are narrow: the whole name and folders are a hover away, as
    // text (a remote name or folder is the peer's).
    const QString texts[] = {name, sourceFolder, destinationFolder};
    for (int column : {0, 1, 2})
        row->setToolTip(column, OutsideText::toolTip(texts[column]));
    return row;
}

void TransferRow::update(QTreeWidgetItem* row, const QElapsedTimer& started, const QString& status,
                         qint64 speed, int channel) {
    if (!row)
        return;
    row->setText(4, status);
    // A negative speed leaves the previous speed cell as it was.
    if (speed >= 0)
        row->setText(5, formatByteSize(quint64(speed)) + QStringLiteral("/s"));
    if (started.isValid())
        row->setText(
            6, QString::number(double(started.elapsed()) / 1000.0, 'f', 1) + QStringLiteral(" s"));
    if (channel == FileSender::kChannelDirect)
        row->setText(7, QStringLiteral("P2P直连"));
    else if (channel == FileSender::kChannelRelay)
        row->setText(7, QStringLiteral("服务器中转"));
    else if (row->text(7).isEmpty())
        row->setText(7, kConnecting);
}

void TransferRow::end(QTreeWidgetItem* row, const QElapsedTimer& started, bool ok, qint64 speed,
                      int channel) {
    if (!row)
        return;
    update(row, started, ok ? complete() : failed(), speed, channel);
    // A transfer that ended without learning its channel shows a dash instead of still connecting.
    if (row->text(7) == kConnecting)
        row->setText(7, QStringLiteral("—"));
}

qint64 TransferRow::speed(quint64 bytes, const QElapsedTimer& started) {
    const qint64 elapsedMs = started.isValid() ? started.elapsed() : 0;
    // Under 1 ms, or with a timer that never started, the speed is 0, which avoids dividing by
    // zero; for example, 5,000,000 bytes in 2,500 ms gives 2,000,000 bytes per second.
    if (elapsedMs < 1)
        return 0;
    return qint64(double(bytes) / (double(elapsedMs) / 1000.0));
}

void TransferRow::fail(QTreeWidgetItem* row, const QString& status, const QString& why) {
    row->setText(4, status);
    row->setToolTip(4, why);
}

QString TransferRow::percent(quint64 done, quint64 total) {
    // Integer division rounds down, so 999 of 1000 shows 99%, and a total of 0 shows 0%.
    return QStringLiteral("%1%").arg(total == 0 ? 0 : done * 100 / total);
}

}  // namespace vexora
