#pragma once

#include "tests/installer/worker/StubSystem.h"

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace vexora::test {

// This whole system seen through an overlay whose changes stay in memory (the script
// "throwaway-root"), held for the life of the object: the worker tests install,
// damage and kill installs there, never in the machine's own package database.
// Needs root. Commands run in the root as root.
class ThrowawayRoot {
public:
    ThrowawayRoot() = default;
    ~ThrowawayRoot();
    ThrowawayRoot(const ThrowawayRoot&) = delete;
    ThrowawayRoot& operator=(const ThrowawayRoot&) = delete;

    // Mounts the root with the script; false with the reason in error().
    bool start(const QString& script);
    const QString& error() const { return error_; }

    // Where the host reaches the root's path `inside` (absolute).
    QString hostPath(const QString& inside) const;

    // Runs a command in the root and waits for it.
    ProcessRun run(const QStringList& command, int timeoutMs = 600000) const;
    // Starts a command in the root and returns at once; the process's id is the
    // command's (nsenter replaces itself with it). Its output goes to `outputFile`
    // (on the host), which outlives it and any child left running.
    std::unique_ptr<QProcess> launch(const QStringList& command, const QString& outputFile) const;

private:
    QStringList enter() const;

    QTemporaryDir base_;
    QProcess holder_;
    QString error_;
};

}  // namespace vexora::test
