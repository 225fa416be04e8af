#include "core/Logger.h"

#include "core/LogMask.h"

#include <QDateTime>

#include <cstdio>

namespace vexora {
namespace {

// Drops everything up to and including the first line feed, if there is one.
void dropPartialFirstLine(QByteArray& data) {
    const qsizetype nl = data.indexOf('\n');
    if (nl >= 0)
        data.remove(0, nl + 1);
}

}  // namespace

Logger& Logger::instance() {
    static Logger logger;
    return logger;
}

QByteArray Logger::formatLine(const QString& line) {
    return (QDateTime::currentDateTime().toString(QStringLiteral("[yyyy-MM-dd HH:mm:ss.zzz] ")) +
            oneLogLine(line) + QLatin1Char('\n'))
        .toUtf8();
}

void Logger::rotate(const QString& path) {
    QFile in(path);
    if (!in.exists() || in.size() <= kRotateThreshold)
        return;
    if (!in.open(QIODevice::ReadOnly))
        return;
    if (!in.seek(in.size() - kKeptTail))
        return;
    QByteArray kept = in.readAll();
    in.close();
    if (!kept.isEmpty())
        dropPartialFirstLine(kept);
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return;
    out.write(kept);
}

void Logger::open(const QString& path) {
    QMutexLocker lock(&mutex_);
    if (file_.isOpen())
        file_.close();
    rotate(path);
    file_.setFileName(path);
    openFile();
    size_ = file_.isOpen() ? file_.size() : 0;
    cut_ = 0;
}

bool Logger::openFile() {
    constexpr QFile::Permissions kPrivate = QFile::ReadOwner | QFile::WriteOwner;
    // Unbuffered: a line that the disk does not take is not kept back in memory
    // to grow with every later line.
    if (!file_.open(QIODevice::ReadWrite | QIODevice::Append | QIODevice::Unbuffered, kPrivate))
        return false;
    // An existing file keeps its mode at open.
    file_.setPermissions(kPrivate);
    return true;
}

void Logger::write(const QString& line) {
    const QByteArray bytes = formatLine(line);
    QMutexLocker lock(&mutex_);
    if (file_.isOpen()) {
        // A full disk: the line goes where a closed log's lines go.
        if (file_.write(bytes) != bytes.size())
            std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
        size_ += bytes.size();
        if (size_ > kRotateThreshold) {
            const QString path = file_.fileName();
            const qint64 before = file_.size();
            file_.close();
            rotate(path);
            if (openFile()) {
                size_ = file_.size();
                cut_ += qMax<qint64>(before - size_, 0);
            }
            // A cut that failed is tried again after another threshold's worth,
            // not on every line.
            if (size_ > kRotateThreshold)
                size_ = 0;
        }
    } else {
        std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
    }
}

qint64 Logger::size() {
    QMutexLocker lock(&mutex_);
    return file_.isOpen() ? file_.size() : 0;
}

QByteArray Logger::tail(qint64 maxBytes) {
    QMutexLocker lock(&mutex_);
    return readRange(0, maxBytes);
}

QByteArray Logger::readFrom(qint64 offset, qint64 maxBytes) {
    QMutexLocker lock(&mutex_);
    return readRange(offset, maxBytes);
}

qint64 Logger::mark() {
    QMutexLocker lock(&mutex_);
    return cut_ + (file_.isOpen() ? file_.size() : 0);
}

QByteArray Logger::readSince(qint64 mark, qint64 maxBytes) {
    QMutexLocker lock(&mutex_);
    // A place the cut removed: the kept part begins at a line start.
    return readRange(qMax<qint64>(mark - cut_, 0), maxBytes);
}

QByteArray Logger::readRange(qint64 offset, qint64 maxBytes) {
    if (!file_.isOpen())
        return {};
    QFile reader(file_.fileName());
    if (!reader.open(QIODevice::ReadOnly))
        return {};
    const qint64 size = reader.size();
    qint64 start = offset < 0 ? 0 : offset;
    qint64 remaining = size - start;
    if (start > size) {
        start = 0;
        remaining = size;
    }
    bool cut = false;
    if (maxBytes < remaining) {
        start = size - qMax<qint64>(maxBytes, 0);
        cut = true;
    }
    if (!reader.seek(start))
        return {};
    QByteArray data = reader.readAll();
    if (cut && !data.isEmpty())
        dropPartialFirstLine(data);
    return data;
}

}  // namespace vexora
