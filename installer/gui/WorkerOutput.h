#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QObject>
#include <QString>

namespace vexora {

class InstallerLog;

// Reads the worker's merged output: complete lines go to the log, and the three
// stage lines, matched byte for byte, announce the stage that has begun. A run
// of output without a newline is logged as one block once it grows past
// kBlockLimit bytes, so a worker that never ends a line cannot grow the buffer.
class WorkerOutput : public QObject {
    Q_OBJECT
public:
    static constexpr int kBlockLimit = 65536;

    explicit WorkerOutput(InstallerLog* log, QObject* parent = nullptr);

    // The status text for a stage line, or an empty string for any other line.
    static QString stageStatus(QByteArrayView line);

    void read(const QByteArray& bytes);
    // The process has ended: a last line without a newline is logged as it is.
    void finish();
    void clear() { pendingOutput_.clear(); }
    const QByteArray& pending() const { return pendingOutput_; }

signals:
    // A stage line arrived; `status` is its text for the user.
    void stageReached(const QString& status);

private:
    InstallerLog* log_;
    QByteArray pendingOutput_;  // output not yet ended by a newline
};

}  // namespace vexora
