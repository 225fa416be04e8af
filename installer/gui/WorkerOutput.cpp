/*
 * Splits the worker's output into lines across read calls. Each read appends to a buffer, and
 * every complete line is logged and tested for a stage status. The unfinished tail waits for the
 * next read or for finish.
 */
#include "installer/gui/WorkerOutput.h"

#include "installer/gui/InstallerLog.h"

namespace vexora {

WorkerOutput::WorkerOutput(InstallerLog* log, QObject* parent) : QObject(parent), log_(log) {}

QString WorkerOutput::stageStatus(QByteArrayView line) {
    if (line == QByteArrayView("VEXORA_STAGE:verify"))
        return QStringLiteral("正在校验完整安装包…");
    if (line == QByteArrayView("VEXORA_STAGE:packages"))
        return QStringLiteral("正在安装企业端和基础依赖，请稍候…");
    if (line == QByteArrayView("VEXORA_STAGE:permissions"))
        return QStringLiteral("正在为所选用户配置输入权限…");
    return {};
}

void WorkerOutput::read(const QByteArray& bytes) {
    pendingOutput_ += bytes;
    const QByteArrayView all(pendingOutput_);
    qsizetype start = 0;
    // start moves past each newline consumed; for example, "ab\ncd" logs "ab" and keeps "cd".
    for (qsizetype end = all.indexOf('\n'); end >= 0; end = all.indexOf('\n', start)) {
        // The newline is excluded, but a trailing "\r" stays and prevents a stage match.
        const QByteArrayView line = all.sliced(start, end - start);
        start = end + 1;
        log_->append(line);
        const QString status = stageStatus(line);
        if (!status.isEmpty())
            emit stageReached(status);
    }
    // The consumed lines are removed in one step after the loop rather than one by one.
    pendingOutput_.remove(0, start);
    if (pendingOutput_.size() > kBlockLimit) {
        log_->append(pendingOutput_);
        pendingOutput_.clear();
    }
}

void WorkerOutput::finish() {
    if (pendingOutput_.isEmpty())
        return;
    log_->append(pendingOutput_);
    pendingOutput_.clear();
}

}  // namespace vexora
