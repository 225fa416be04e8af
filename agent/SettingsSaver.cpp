/*
 * Keeps a list of settings changes the file has not taken, one per topic, and retries them on a
 * timer. save() queues a topic and syncs at once. A success clears every queued topic; a failure
 * records the cause, logs the notice and starts the timer. update() runs the timer only while a
 * change or the start problem is pending, and republishes the notice text.
 */
#include "agent/SettingsSaver.h"

#include "core/App.h"

#include <QTimer>

namespace vexora {

SettingsSaver::SettingsSaver(QObject* parent) : QObject(parent), timer_(new QTimer(this)) {
    timer_->setInterval(kRetryMs);
    connect(timer_, &QTimer::timeout, this, &SettingsSaver::retry);
}

bool SettingsSaver::save(const QString& topic, const QString& notice, const QString& doneLine) {
    // A newer save of the same topic replaces the older entry. The i-- keeps the index on the
    // element that moved into the removed slot.
    for (qsizetype i = 0; i < unsaved_.size(); ++i) {
        if (unsaved_.at(i).topic == topic)
            unsaved_.removeAt(i--);
    }
    unsaved_.append({topic, notice, doneLine});
    QString why;
    if (syncSettings(&why)) {
        savedAll();
        return true;
    }
    cause_ = why;
    emit logLine(QStringLiteral("⚠ ") + notice.arg(why));
    update();
    return false;
}

void SettingsSaver::setStartProblem(const QString& why) {
    startProblem_ = why;
    if (!why.isEmpty())
        emit logLine(QStringLiteral("⚠ 本机文件无法写入: ") + why);
    update();
}

QString SettingsSaver::text() const {
    QStringList lines;
    if (!startProblem_.isEmpty())
        lines << QStringLiteral("本机文件无法写入：%1。程序照常运行，设置和日志可能无法保存。")
                     .arg(startProblem_);
    for (const Unsaved& u : unsaved_)
        lines << u.notice.arg(cause_);
    return lines.join(QLatin1Char('\n'));
}

void SettingsSaver::retry() {
    if (!unsaved_.isEmpty()) {
        QString why;
        if (syncSettings(&why)) {
            savedAll();
        } else if (why != cause_) {
            cause_ = why;
            update();
        }
    }
    if (!startProblem_.isEmpty() && settingsWriteProblem().isEmpty()) {
        startProblem_.clear();
        emit logLine(QStringLiteral("✓ 本机文件已可写入"));
        update();
    }
}

void SettingsSaver::savedAll() {
    // The list is cleared before any done line is logged, so a slot reacting to logLine already
    // sees nothing pending.
    const QList<Unsaved> done = unsaved_;
    unsaved_.clear();
    for (const Unsaved& u : done) {
        if (!u.doneLine.isEmpty())
            emit logLine(u.doneLine);
    }
    update();
}

void SettingsSaver::update() {
    if (unsaved_.isEmpty() && startProblem_.isEmpty())
        timer_->stop();
    else if (!timer_->isActive())
        timer_->start();
    emit textChanged(text());
}

}  // namespace vexora
