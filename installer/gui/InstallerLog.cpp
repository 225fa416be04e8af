#include "installer/gui/InstallerLog.h"

#include <QPlainTextEdit>

namespace vexora {

namespace {

// How long lines may wait: short enough to read as immediate, long enough that a
// fast producer's many reads share one layout.
constexpr int kFlushDelayMs = 40;

}  // namespace

InstallerLog::InstallerLog(QPlainTextEdit* view, int maxBlocks, QObject* parent)
    : QObject(parent), view_(view), maxBlocks_(maxBlocks) {
    view_->setMaximumBlockCount(maxBlocks_);
    flushTimer_.setSingleShot(true);
    flushTimer_.setInterval(kFlushDelayMs);
    connect(&flushTimer_, &QTimer::timeout, this, &InstallerLog::flush);
}

void InstallerLog::append(QByteArrayView line) {
    waiting_.emplace_back(line.data(), line.size());
    if (static_cast<int>(waiting_.size()) > maxBlocks_) {
        waiting_.pop_front();
        dropped_ = true;
    }
    if (!flushTimer_.isActive())
        flushTimer_.start();
}

void InstallerLog::appendText(const QString& text) {
    for (const QString& line : text.split(QLatin1Char('\n')))
        append(line.toUtf8());
}

void InstallerLog::clear() {
    waiting_.clear();
    dropped_ = false;
    flushTimer_.stop();
    view_->clear();
}

void InstallerLog::flush() {
    flushTimer_.stop();
    if (waiting_.empty())
        return;
    if (dropped_)
        view_->clear();  // every line the view holds would be pushed out anyway
    QString batch;
    bool first = true;
    for (const QByteArray& line : waiting_) {
        if (!first)
            batch += QLatin1Char('\n');
        first = false;
        batch += QString::fromUtf8(line);
    }
    waiting_.clear();
    dropped_ = false;
    view_->appendPlainText(batch);
}

QString InstallerLog::text() {
    flush();
    return view_->toPlainText();
}

}  // namespace vexora
