/*
 * Drives the child through one QProcess: launch() starts it and waits for its ready line, ask()
 * writes a command and waits for the answer line, and both rely on line(), which polls the output
 * while the event loop keeps running.
 */
#include "tests/support/CommandChild.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>

namespace vexora::test {

CommandChild::~CommandChild() {
    proc_.closeWriteChannel();
    if (!proc_.waitForFinished(20000))
        proc_.kill();
    // Waits again so that a killed child has ended before proc_ goes away.
    proc_.waitForFinished(20000);
}

bool CommandChild::launch(const QStringList& args, const QProcessEnvironment& env,
                          const QByteArray& ready) {
    proc_.setProcessEnvironment(env);
    proc_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    proc_.start(QCoreApplication::applicationFilePath(), args);
    return !line(ready).isEmpty();
}

QByteArray CommandChild::ask(const QByteArray& cmd, const QByteArray& answer) {
    proc_.write(cmd + '\n');
    return line(answer);
}

QByteArray CommandChild::line(const QByteArray& prefix) {
    QElapsedTimer t;
    t.start();
    // The limit applies to each call separately, so a launch followed by three asks can take up to
    // four times waitMs_.
    while (t.elapsed() < waitMs_) {
        if (proc_.canReadLine()) {
            const QByteArray l = proc_.readLine().trimmed();
            if (l.startsWith(prefix))
                return l;
            // A line without the prefix is dropped and is not kept for a later call.
            continue;
        }
        if (proc_.state() == QProcess::NotRunning)
            return {};
        QTest::qWait(5);
    }
    return {};
}

}  // namespace vexora::test
