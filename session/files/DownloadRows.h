#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <optional>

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
// kAnswerWaitMs. Each row holds the receiver's request for its file, and the
// request ends with the row: when the row fails or the receiver refused the
// file, and when these rows go (the browser closed); a file that comes after
// that is refused.
//
// Threads: GUI thread; the receiver's reports from its transport's thread
// arrive queued.
class DownloadRows : public QObject {
    Q_OBJECT
public:
    explicit DownloadRows(QObject* parent = nullptr);
    ~DownloadRows() override;

    void setReceiver(FileReceiver* receiver);
    // A request for the file `name` whose row is `row` (owned by the table),
    // registered with the receiver as `expectation`.
    void track(QTreeWidgetItem* row, const QString& name, quint64 expectation);
    // The files asked for or arriving now, by the names asked for.
    QStringList unfinished() const;
    // How long a request may stay unanswered.
    void setAnswerWait(int ms) { answerWaitMs_ = ms; }

    static constexpr int kAnswerWaitMs = 15000;

private slots:
    void onProgress(QString name, qulonglong received, qulonglong total, bool done, int channel);
    void onFinished(QString name, bool ok);
    void onExpectationEnded(quint64 expectation, QString why);

private:
    struct Entry {
        QTreeWidgetItem* row = nullptr;
        QString name;
        QElapsedTimer asked;
        quint64 expectation = 0;
        quint64 total = 0;
        std::optional<bool> outcome;  // told by the receiver before its last report
    };
    void onUnanswered(QTreeWidgetItem* row);
    void startReceipt(const QString& name, quint64 total);
    void end(bool ok, quint64 received, int channel);

    QPointer<FileReceiver> receiver_;
    QList<Entry> waiting_;  // asked for, oldest first, no file announced yet
    Entry current_;         // the row whose file is arriving; row null when none
    int answerWaitMs_ = kAnswerWaitMs;
};

}  // namespace vexora
