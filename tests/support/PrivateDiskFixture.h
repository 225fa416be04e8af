#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>

namespace vexora::test {

// A small tmpfs over a folder of this machine, seen only inside a private mount
// namespace that a holder process keeps for the fixture's life: programs run
// in it through nsenter (programPrefix), the disk is filled, freed or made
// read-only from outside, and nothing reaches the host's mounts. Needs root.
class PrivateDiskFixture {
public:
    PrivateDiskFixture() = default;
    ~PrivateDiskFixture();
    PrivateDiskFixture(const PrivateDiskFixture&) = delete;
    PrivateDiskFixture& operator=(const PrivateDiskFixture&) = delete;

    // Mounts a tmpfs of `kib` KiB over `folder` (which must exist) and copies what
    // `folder` held there. False with error() set.
    bool start(const QString& folder, int kib = 1024);
    QString error() const { return error_; }

    // The command that runs a program in the namespace: prefix + program + args.
    QStringList programPrefix() const;
    // Runs a shell script in the namespace ("$1" is the folder); its exit code is 0.
    bool run(const QString& script);
    // Fills the disk to the last byte, frees it again, or remounts it read-only / writable.
    bool fill();
    bool free();
    bool setReadOnly(bool readOnly);
    // A file under the folder as the namespace sees it; empty when missing.
    QByteArray read(const QString& relativePath);

private:
    std::unique_ptr<QProcess> holder_;
    QString folder_;
    QString error_;
};

}  // namespace vexora::test
