/*
 * Runs the probe binary named by VEXORA_APP_PROBE as a child process and turns its stdout JSON
 * into an object for tests.
 */
#include "tests/core/ProbeRunner.h"

#include <QJsonDocument>
#include <QProcess>
#include <QtDebug>

namespace vexora::test {

QString probePath() {
    return qEnvironmentVariable("VEXORA_APP_PROBE");
}

// A failed start, more than 30 s of running or a nonzero exit gives an empty object; stdout that
// is not a JSON object also ends as an empty object through fromJson.
QJsonObject runProbe(const QString& exe, const QStringList& args, const QProcessEnvironment& env) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(exe, args);
    if (!p.waitForFinished(30000) || p.exitCode() != 0) {
        qWarning() << "probe failed:" << exe << p.errorString() << p.readAllStandardError();
        return {};
    }
    return QJsonDocument::fromJson(p.readAllStandardOutput()).object();
}

}  // namespace vexora::test
