#pragma once

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

class QTreeWidgetItem;

namespace vexora {

class FileReceiver;

// The rows of the downloads that one file browser asked for, kept up to date
// from the reports of the process's file receiver: progress, speed and channel
// while the file arrives, then "✓ 完成" with its size or a failure.
//
// The receiver takes one file at a time and names it by the name that was
// asked for, so a report belongs to the oldest row of that name that is
// waiting, and then to that row alone until its end. A row that no file
// answers (the remote side sends nothing for a folder or a missing file, and
// the receiver refuses an announcement that it did not ask for) fails after
// kAnswerWaitMs; should its file still come, the row follows it again.
//
// Threads: GUI thread; the receiver's reports from its transport's thread
// arrive queued.
class DownloadRows : public QObject {
    Q_OBJECT
public:
    explicit DownloadRows(QObject* parent = nullptr);

    void setReceiver(FileReceiver* receiver);
    // A request for the file `name` whose row is `row` (owned by the table).
    void track(QTreeWidgetItem* row, const QString& name);
    // How long a request may stay unanswered.
    void setAnswerWait(int ms) { answerWaitMs_ = ms; }

    static constexpr int kAnswerWaitMs = 15000;

private slots:
    void onProgress(QString name, qulonglong received, qulonglong total, bool done, int channel);
    void onFinished(QString name, bool ok);

private:
    struct Entry {
        QTreeWidgetItem* row = nullptr;
        QString name;
        QDateTime asked;
        quint64 total = 0;
        bool unanswered = false;  // shown as failed, still followed should it come
    };
    void onUnanswered(QTreeWidgetItem* row);
    void startReceipt(const QString& name, quint64 total);
    void end(bool ok, quint64 received);

    QPointer<FileReceiver> receiver_;
    QList<Entry> waiting_;  // asked for, oldest first, no file announced yet
    Entry current_;         // the row whose file is arriving; row null when none
    int answerWaitMs_ = kAnswerWaitMs;
};

}  // namespace vexora
