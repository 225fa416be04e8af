#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QObject>
#include <QString>
#include <QTimer>

#include <deque>

class QPlainTextEdit;

namespace vexora {

// The installer's log view with a bounded queue in front of it. Lines wait in the
// queue and reach the view in one batch a moment later, so that a flood of worker
// output costs one text layout per batch rather than one per line. The view keeps
// the newest `maxBlocks` lines, and no more than about `maxChars` characters of
// them (never less than the newest line): a worker that never ends its lines
// would otherwise fill it with 3000 blocks of 64 KiB each. GUI thread only.
class InstallerLog : public QObject {
    Q_OBJECT
public:
    InstallerLog(QPlainTextEdit* view, int maxBlocks, qsizetype maxChars,
                 QObject* parent = nullptr);

    // One block of the log: `line` decoded as UTF-8 when it is shown.
    void append(QByteArrayView line);
    // Text of our own, one block per line.
    void appendText(const QString& text);
    void clear();
    // Moves every waiting line into the view.
    void flush();
    // The whole log as the view holds it once flushed.
    QString text();

private:
    bool overBounds(std::size_t blocks, qsizetype chars) const;
    void trimView();

    QPlainTextEdit* view_;
    int maxBlocks_;
    qsizetype maxChars_;
    std::deque<QByteArray> waiting_;  // oldest first, within the bounds
    qsizetype waitingBytes_ = 0;
    bool dropped_ = false;         // the queue alone fills the view: clear it first
    std::deque<qsizetype> shown_;  // length of each line in the view, oldest first
    qsizetype shownChars_ = 0;
    QTimer flushTimer_;
};

}  // namespace vexora
