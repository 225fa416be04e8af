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
// queue (the newest `maxBlocks` of them) and reach the view in one batch when the
// event loop is next idle for a moment, so that a flood of worker output costs
// one text layout per batch rather than one per line. GUI thread only.
class InstallerLog : public QObject {
    Q_OBJECT
public:
    InstallerLog(QPlainTextEdit* view, int maxBlocks, QObject* parent = nullptr);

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
    QPlainTextEdit* view_;
    int maxBlocks_;
    std::deque<QByteArray> waiting_;  // oldest first, at most maxBlocks_
    bool dropped_ = false;            // the queue alone fills the view: clear it first
    QTimer flushTimer_;
};

}  // namespace vexora
