#include "installer/worker/StagingSweep.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

namespace vexora {

namespace {

constexpr std::size_t kTemplateLength = 6;  // the XXXXXX that mkdtemp replaces
constexpr const char* kNewLockName = "lock.new";

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

bool alphanumeric(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool stagingName(const std::string& name, const std::string& prefix) {
    if (name.size() != prefix.size() + kTemplateLength || name.compare(0, prefix.size(), prefix))
        return false;
    for (std::size_t i = prefix.size(); i < name.size(); ++i) {
        if (!alphanumeric(name[i]))
            return false;
    }
    return true;
}

// The names in the folder open on `fd` (without "." and ".."); the descriptor
// stays open.
std::vector<std::string> entries(int fd) {
    std::vector<std::string> names;
    const int copy = ::dup(fd);
    if (copy < 0)
        return names;
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(copy), ::closedir);
    if (!dir) {
        ::close(copy);
        return names;
    }
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    return names;
}

// True when no running worker uses the folder: its lock file (open on `lock`, or
// missing with `openError`) could be taken, and stays taken by the caller until
// the folder is gone.
bool abandoned(int lock, int openError, const struct stat& folder, std::time_t now) {
    if (lock < 0)
        return openError == ENOENT && now - folder.st_mtime >= StagingSweep::kUnlockedAge;
    struct stat st {};
    return ::fstat(lock, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
           ::flock(lock, LOCK_EX | LOCK_NB) == 0;
}

void removeIfAbandoned(int parent, dev_t device, const std::string& name, std::time_t now) {
    Fd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0)
        return;
    struct stat st {};
    // Only what the worker itself makes: a folder of root's, private to it, so that
    // nobody else can have put anything inside.
    if (::fstat(dir.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
        (st.st_mode & 077) != 0 || st.st_dev != device)
        return;
    const Fd lock(::openat(dir.get(), StagingSweep::kLockName,
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!abandoned(lock.get(), lock.get() < 0 ? errno : 0, st, now))
        return;
    // unlinkat without AT_REMOVEDIR removes a link itself, never its target, and
    // refuses a folder: a folder with one inside stays.
    for (const std::string& entry : entries(dir.get()))
        ::unlinkat(dir.get(), entry.c_str(), 0);
    ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

void StagingSweep::removeAbandoned(const std::string& parent, const std::string& prefix,
                                   std::time_t now) {
    const Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (dir.get() < 0 || ::fstat(dir.get(), &st) != 0)
        return;
    for (const std::string& name : entries(dir.get())) {
        if (stagingName(name, prefix))
            removeIfAbandoned(dir.get(), st.st_dev, name, now);
    }
}

int StagingSweep::lockNew(const std::string& folder) {
    // Locked under another name first: a sweep that finds "lock" finds it locked.
    const std::string fresh = folder + "/" + kNewLockName;
    Fd lock(::open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (lock.get() < 0)
        return -1;
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0 ||
        ::rename(fresh.c_str(), (folder + "/" + kLockName).c_str()) != 0) {
        ::unlink(fresh.c_str());
        return -1;
    }
    return lock.release();
}

}  // namespace vexora
