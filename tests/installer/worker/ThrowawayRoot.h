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

    // Readies the root for an install as a bundle would: the worker program as
    // `bundle`/bin/vexora-install-worker and the packages of the folder `payload`
    // in `bundle`/payload (`bundle` a path in the root), neither stub package
    // installed, no interrupted dpkg run (the machine's own state is copied as it is
    // at that moment, whatever other installs do on it), and the desktop `account`.
    // False with the reason in error().
    bool prepare(const QString& worker, const QString& payload, const QString& bundle,
                 const QString& account);
    // Only the bundle's worker and packages, as prepare() puts them.
    bool addBundle(const QString& worker, const QString& payload, const QString& bundle);

    // Where the host reaches the root's path `inside` (absolute).
    QString hostPath(const QString& inside) const;

    // The command line that runs what follows it in the root ("nsenter" first).
    QStringList enter() const;

    // Runs a command in the root and waits for it.
    ProcessRun run(const QStringList& command, int timeoutMs = 600000) const;
    // Starts a command in the root and returns at once; the process's id is the
    // command's (nsenter replaces itself with it). Its output goes to `outputFile`
    // (on the host), which outlives it and any child left running.
    std::unique_ptr<QProcess> launch(const QStringList& command, const QString& outputFile) const;

private:
    QTemporaryDir base_;
    QProcess holder_;
    QString error_;
};

}  // namespace vexora::test
