/*
 * Controls the name-racer script through a line protocol: start() waits for a line beginning
 * "racing", pause() sends a numbered "pause N" and waits for "paused N", resume() sends "go", and
 * finish() closes the script's input and parses its final counts from stdout. Every wait is
 * bounded by 20 s.
 */
#include "tests/support/NameRacer.h"

#include "tests/support/StopProcess.h"

#include <QRegularExpression>

namespace vexora::test {

NameRacer::~NameRacer() {
    if (racer_)
        stopProcess(*racer_, 3000);
}

bool NameRacer::start(const QString& path) {
    const QByteArray dir = qgetenv("VEXORA_SOURCE_DIR");
    const QString script = (dir.isEmpty() ? QStringLiteral(".") : QString::fromLocal8Bit(dir)) +
                           QStringLiteral("/tests/support/name-racer.py");
    racer_ = std::make_unique<QProcess>();
    // Only stderr is forwarded; stdout carries the protocol lines.
    racer_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    dieWithParent(*racer_);
    racer_->start(QStringLiteral("/usr/bin/python3"), {script, path});
    // Any first line other than "racing..." counts as a failed start.
    return racer_->waitForReadyRead(20000) && racer_->readLine().startsWith("racing");
}

bool NameRacer::pause() {
    if (!racer_)
        return false;
    // Numbering ties each answer to its own request; for example, the third pause waits for
    // "paused 3".
    const QByteArray id = QByteArray::number(++pauses_);
    racer_->write("pause " + id + "\n");
    racer_->waitForBytesWritten(20000);
    // Answers to earlier pauses may still be buffered: only this one's counts.
    const QByteArray answer = "paused " + id;
    for (;;) {
        while (!racer_->canReadLine()) {
            if (!racer_->waitForReadyRead(20000))
                return false;
        }
        // Lines that answer earlier pauses are read and dropped.
        if (racer_->readLine().trimmed() == answer)
            return true;
    }
}

void NameRacer::resume() {
    if (racer_) {
        racer_->write("go\n");
        racer_->waitForBytesWritten(20000);
    }
}

bool NameRacer::finish(int* created, int* replaced) {
    *created = *replaced = -1;
    if (!racer_)
        return false;
    // End of input is the script's signal to stop and report.
    racer_->closeWriteChannel();
    if (!racer_->waitForFinished(20000))
        return false;
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("created (\\d+) replaced (\\d+)"))
            .match(QString::fromLatin1(racer_->readAllStandardOutput()));
    // The process is released before the match is checked, so a later finish() returns false.
    racer_.reset();
    if (!m.hasMatch())
        return false;
    *created = m.captured(1).toInt();
    *replaced = m.captured(2).toInt();
    return true;
}

}  // namespace vexora::test
