#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace vexora::test {

// A pass-through FUSE file system (tests/support/fuse-passthrough.py) over a
// private folder: a file system on which the kernel refuses the no-replace
// and exchanging renames with EINVAL, as many FUSE drives and network shares
// do, while hard links work. Needs /dev/fuse, fusermount and python3-fusepy.
class FusePassThroughFixture {
public:
    // Passed: the files' own inode numbers ("use_ino"). MadeUp: the library's
    // numbers, one for each name, as sshfs and many FUSE drives show them: two
    // names of one file show two numbers.
    enum class InodeNumbers { Passed, MadeUp };

    FusePassThroughFixture() = default;
    ~FusePassThroughFixture();
    FusePassThroughFixture(const FusePassThroughFixture&) = delete;
    FusePassThroughFixture& operator=(const FusePassThroughFixture&) = delete;

    // Mounts it; false with error() set. `missing()`: what the machine lacks
    // for it (then a test skips), empty when it has all.
    bool start(InodeNumbers numbers = InodeNumbers::Passed);
    static QString missing();
    QString error() const { return error_; }
    // The mount point, and the folder that holds what it shows.
    QString mountPoint() const { return root_.path() + QStringLiteral("/mnt"); }
    QString backing() const { return root_.path() + QStringLiteral("/backing"); }
    void stop();

private:
    QTemporaryDir root_;
    std::unique_ptr<QProcess> fs_;
    QString error_;
    bool mounted_ = false;
};

}  // namespace vexora::test
