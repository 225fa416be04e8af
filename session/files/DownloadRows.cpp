#include "session/files/DownloadRows.h"

#include "core/transfer/FileReceiver.h"
#include "session/files/FormatByteSize.h"
#include "session/files/TransferRow.h"

#include <QTimer>
#include <QTreeWidgetItem>

namespace vexora {

DownloadRows::DownloadRows(QObject* parent) : QObject(parent) {}

void DownloadRows::setReceiver(FileReceiver* receiver) {
    if (receiver_)
        disconnect(receiver_, nullptr, this, nullptr);
    receiver_ = receiver;
    if (!receiver)
        return;
    connect(receiver, &FileReceiver::progress, this, &DownloadRows::onProgress);
    connect(receiver, &FileReceiver::finished, this, &DownloadRows::onFinished);
}

void DownloadRows::track(QTreeWidgetItem* row, const QString& name) {
    waiting_.append({row, name, QDateTime::currentDateTime()});
    QTimer::singleShot(answerWaitMs_, this, [this, row] { onUnanswered(row); });
}

void DownloadRows::onUnanswered(QTreeWidgetItem* row) {
    for (Entry& e : waiting_) {
        if (e.row == row && !e.unanswered) {
            e.unanswered = true;
            TransferRow::fail(row, TransferRow::failed(),
                              QStringLiteral("远端没有发送这个文件：它不存在、是文件夹或不可读"));
        }
    }
}

void DownloadRows::onProgress(QString name, qulonglong received, qulonglong total, bool done,
                              int channel) {
    // The receiver's first report of a receipt: nothing yet, no channel.
    if (!done && received == 0 && channel == 0) {
        startReceipt(name, total);
        return;
    }
    if (!current_.row || name != current_.name)
        return;
    if (done) {
        // Only when no outcome came first; the count is all there is to go by.
        end(received == current_.total, received);
        return;
    }
    TransferRow::update(current_.row, current_.asked,
                        TransferRow::percent(received, current_.total),
                        TransferRow::speed(received, current_.asked), channel);
}

void DownloadRows::startReceipt(const QString& name, quint64 total) {
    // The receiver has dropped the receipt that was running for this one.
    if (current_.row)
        TransferRow::fail(current_.row, TransferRow::failed(),
                          QStringLiteral("被另一个文件的接收中断"));
    current_ = {};
    qsizetype pick = -1;
    for (qsizetype i = 0; i < waiting_.size(); ++i) {
        if (waiting_.at(i).name != name)
            continue;
        if (!waiting_.at(i).unanswered) {
            pick = i;
            break;
        }
        if (pick < 0)
            pick = i;
    }
    if (pick < 0)
        return;  // another browser's file
    current_ = waiting_.takeAt(pick);
    current_.total = total;
    current_.row->setText(3, formatByteSize(total));
    current_.row->setToolTip(4, QString());
    TransferRow::update(current_.row, current_.asked, TransferRow::percent(0, total), 0, 0);
}

void DownloadRows::onFinished(QString name, bool ok) {
    if (current_.row && name == current_.name)
        end(ok, ok ? current_.total : 0);
}

void DownloadRows::end(bool ok, quint64 received) {
    QTreeWidgetItem* row = current_.row;
    TransferRow::update(row, current_.asked, ok ? TransferRow::complete() : TransferRow::failed(),
                        ok ? TransferRow::speed(received, current_.asked) : -1, -1);
    if (!ok)
        row->setToolTip(4, QStringLiteral("文件没有完整收到，本机文件未改动"));
    current_ = {};
}

}  // namespace vexora
