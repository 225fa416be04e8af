#include "installer/gui/InstallerLog.h"

#include <algorithm>

#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTextCursor>

namespace vexora {

namespace {

// How long lines may wait: short enough to read as immediate, long enough that a
// fast producer's many reads share one layout.
constexpr int kFlushDelayMs = 100;

}  // namespace

InstallerLog::InstallerLog(QPlainTextEdit* view, int maxBlocks, qsizetype maxChars, QObject* parent)
    : QObject(parent), view_(view), maxBlocks_(maxBlocks), maxChars_(maxChars) {
    view_->setMaximumBlockCount(maxBlocks_);
    flushTimer_.setSingleShot(true);
    flushTimer_.setInterval(kFlushDelayMs);
    connect(&flushTimer_, &QTimer::timeout, this, &InstallerLog::flush);
}

bool InstallerLog::overBounds(std::size_t blocks, qsizetype chars) const {
    return blocks > 1 && (blocks > static_cast<std::size_t>(maxBlocks_) || chars > maxChars_);
}

void InstallerLog::append(QByteArrayView line) {
    waiting_.emplace_back(line.data(), line.size());
    waitingBytes_ += line.size();
    while (overBounds(waiting_.size(), waitingBytes_)) {
        waitingBytes_ -= waiting_.front().size();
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
    waitingBytes_ = 0;
    dropped_ = false;
    shown_.clear();
    shownChars_ = 0;
    flushTimer_.stop();
    view_->clear();
}

void InstallerLog::flush() {
    flushTimer_.stop();
    if (waiting_.empty())
        return;
    QElapsedTimer cost;
    cost.start();
    if (dropped_) {
        // Every line that the view holds would be pushed out anyway.
        view_->clear();
        shown_.clear();
        shownChars_ = 0;
    }
    QString batch;
    batch.reserve(waitingBytes_ + qsizetype(waiting_.size()));
    bool first = true;
    for (const QByteArray& line : waiting_) {
        if (!first)
            batch += QLatin1Char('\n');
        first = false;
        const QString text = QString::fromUtf8(line);
        shown_.push_back(text.size());
        shownChars_ += text.size();
        batch += text;
    }
    waiting_.clear();
    waitingBytes_ = 0;
    dropped_ = false;
    view_->appendPlainText(batch);
    trimView();
    // While output floods in, laying it out takes at most about a fifth of the
    // GUI thread: the next batch waits four times as long as this one took.
    flushTimer_.setInterval(std::max<qint64>(kFlushDelayMs, 4 * cost.elapsed()));
}

// The view itself drops its oldest blocks past maxBlocks_; the character bound is ours.
void InstallerLog::trimView() {
    while (shown_.size() > static_cast<std::size_t>(maxBlocks_)) {
        shownChars_ -= shown_.front();
        shown_.pop_front();
    }
    int excess = 0;
    while (overBounds(shown_.size(), shownChars_)) {
        shownChars_ -= shown_.front();
        shown_.pop_front();
        ++excess;
    }
    if (excess == 0)
        return;
    QTextCursor cursor(view_->document());
    cursor.movePosition(QTextCursor::Start);
    cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor, excess);
    cursor.removeSelectedText();
}

QString InstallerLog::text() {
    flush();
    return view_->toPlainText();
}

}  // namespace vexora
