#include "tests/installer/worker/ThrowawayRoot.h"

namespace vexora::test {

ThrowawayRoot::~ThrowawayRoot() {
    if (holder_.state() == QProcess::NotRunning)
        return;
    holder_.kill();
    holder_.waitForFinished(10000);
}

bool ThrowawayRoot::start(const QString& script) {
    if (!base_.isValid()) {
        error_ = QStringLiteral("no temporary folder: ") + base_.errorString();
        return false;
    }
    holder_.setProcessChannelMode(QProcess::MergedChannels);
    // The root goes with the test program, however that ends.
    holder_.start(QStringLiteral("setpriv"),
                  {QStringLiteral("--pdeathsig"), QStringLiteral("KILL"), script, base_.path()});
    QByteArray said;
    while (!said.contains("ready\n") && holder_.waitForReadyRead(30000))
        said += holder_.readAll();
    if (!said.contains("ready\n")) {
        error_ = QStringLiteral("the throw-away root did not start: ") + QString::fromUtf8(said);
        return false;
    }
    return true;
}

QString ThrowawayRoot::hostPath(const QString& inside) const {
    return QStringLiteral("/proc/%1/root%2").arg(holder_.processId()).arg(inside);
}

QStringList ThrowawayRoot::enter() const {
    return {QStringLiteral("-t"), QString::number(holder_.processId()),
            QStringLiteral("-m"), QStringLiteral("-r"),
            QStringLiteral("-w"), QStringLiteral("--")};
}

ProcessRun ThrowawayRoot::run(const QStringList& command, int timeoutMs) const {
    return StubSystem::run(QStringLiteral("nsenter"), enter() + command,
                           QProcessEnvironment::systemEnvironment(), QString(), timeoutMs);
}

std::unique_ptr<QProcess> ThrowawayRoot::launch(const QStringList& command,
                                                const QString& outputFile) const {
    auto process = std::make_unique<QProcess>();
    process->setProcessChannelMode(QProcess::MergedChannels);
    process->setStandardOutputFile(outputFile);
    // nsenter and setsid replace themselves with the command: its process id is the
    // group's.
    process->start(QStringLiteral("nsenter"),
                   enter() + QStringList{QStringLiteral("setsid")} + command);
    process->waitForStarted();
    return process;
}

}  // namespace vexora::test
