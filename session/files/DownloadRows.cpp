#include "session/files/DownloadRows.h"

#include "core/transfer/FileReceiver.h"
#include "session/files/FormatByteSize.h"
#include "session/files/TransferRow.h"

#include <QTimer>
#include <QTreeWidgetItem>

namespace vexora {

DownloadRows::DownloadRows(QObject* parent) : QObject(parent) {}

DownloadRows::~DownloadRows() {
    if (!receiver_)
        return;
    for (const Entry& e : std::as_const(waiting_))
        receiver_->dropExpectation(e.expectation);
}

void DownloadRows::setReceiver(FileReceiver* receiver) {
    if (receiver_)
        disconnect(receiver_, nullptr, this, nullptr);
    receiver_ = receiver;
    if (!receiver)
        return;
    connect(receiver, &FileReceiver::progress, this, &DownloadRows::onProgress);
    connect(receiver, &FileReceiver::finished, this, &DownloadRows::onFinished);
    connect(receiver, &FileReceiver::expectationEnded, this, &DownloadRows::onExpectationEnded);
}

void DownloadRows::track(QTreeWidgetItem* row, const QString& name, quint64 expectation) {
    Entry e;
    e.row = row;
    e.name = name;
    e.asked.start();
    e.expectation = expectation;
    waiting_.append(e);
    QTimer::singleShot(answerWaitMs_, this, [this, row] { onUnanswered(row); });
}

QStringList DownloadRows::unfinished() const {
    QStringList out;
    if (current_.row)
        out << current_.name;
    for (const Entry& e : waiting_)
        out << e.name;
    return out;
}

void DownloadRows::onUnanswered(QTreeWidgetItem* row) {
    for (qsizetype i = 0; i < waiting_.size(); ++i) {
        if (waiting_.at(i).row != row)
            continue;
        // The row ends here, and its request with it: a file that comes later
        // could meet a file that the operator has made since.
        const Entry e = waiting_.takeAt(i);
        if (receiver_)
            receiver_->dropExpectation(e.expectation);
        TransferRow::fail(row, TransferRow::failed(),
                          QStringLiteral("远端没有发送这个文件：它不存在、是文件夹或不可读"));
        return;
    }
}

void DownloadRows::onExpectationEnded(quint64 expectation, QString why) {
    for (qsizetype i = 0; i < waiting_.size(); ++i) {
        if (waiting_.at(i).expectation == expectation) {
            TransferRow::fail(waiting_.takeAt(i).row, TransferRow::failed(), why);
            return;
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
        // The count is all there is to go by when no outcome came first.
        end(current_.outcome.value_or(received == current_.total), received, channel);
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
    for (qsizetype i = 0; i < waiting_.size() && pick < 0; ++i) {
        if (waiting_.at(i).name == name)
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
    // The final report follows at once, with the channel that carried the file.
    if (current_.row && name == current_.name)
        current_.outcome = ok;
}

void DownloadRows::end(bool ok, quint64 received, int channel) {
    QTreeWidgetItem* row = current_.row;
    TransferRow::end(row, current_.asked, ok,
                     ok ? TransferRow::speed(received, current_.asked) : -1, channel);
    if (!ok)
        row->setToolTip(4, QStringLiteral("文件没有完整收到，本机文件未改动"));
    current_ = {};
}

}  // namespace vexora
