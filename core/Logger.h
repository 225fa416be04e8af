#pragma once

#include <QByteArray>
#include <QFile>
#include <QMutex>
#include <QString>

namespace vexora {

// The process log: one file of stamped lines shared by all threads.
// Every operation on the file runs under `mutex_`; stamping happens outside it.
class Logger {
public:
    static Logger& instance();

    // Closes any open file, cuts a log over 8 MiB to its last 2 MiB from a line
    // start, then opens `path` for appending with mode 0600.
    void open(const QString& path);

    // Appends "[yyyy-MM-dd HH:mm:ss.zzz] line\n" unbuffered; to stderr while closed
    // and when the file does not take it (a full disk).
    // `line` is written as one line whatever it holds (see oneLogLine): no
    // caller can start another line or write an unbounded one.
    // A write that takes the file over 8 MiB cuts it as `open` does, so the log
    // stays bounded however much is logged while the program runs.
    void write(const QString& line);

    qint64 size();
    QByteArray tail(qint64 maxBytes);
    QByteArray readFrom(qint64 offset, qint64 maxBytes);

    // A place in the log that stays right when the log is cut while running
    // (a file offset would then point into other lines): readSince gives what
    // was written after the mark, in whole lines, from the first kept line
    // when a cut took the mark's place itself. Marks count from `open`.
    qint64 mark();
    QByteArray readSince(qint64 mark, qint64 maxBytes);

    static constexpr qint64 kRotateThreshold = 8 * 1024 * 1024;
    static constexpr qint64 kKeptTail = 2 * 1024 * 1024;

    // Stamped UTF-8 bytes for one line, as written to the file.
    static QByteArray formatLine(const QString& line);

private:
    Logger() = default;
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    static void rotate(const QString& path);
    // Opens file_ for appending, mode 0600 however it came to be (created new
    // after the file was deleted, too). Caller holds mutex_.
    bool openFile();
    // Caller holds mutex_.
    QByteArray readRange(qint64 offset, qint64 maxBytes);

    QMutex mutex_;
    QFile file_;
    qint64 size_ = 0;  // of the open file, kept by write
    qint64 cut_ = 0;   // bytes that cuts since `open` took from the file's front
};

}  // namespace vexora
