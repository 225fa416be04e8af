#include "session/files/RemotePath.h"

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <climits>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vexora {
namespace {

// The folder that the names resolved so far lead to, held open: each name is
// looked up in it alone, so a path costs one step per name, however deep.
class OpenFolder {
public:
    OpenFolder() = default;
    explicit OpenFolder(int fd) : fd_(fd) {}
    ~OpenFolder() { reset(); }
    OpenFolder(OpenFolder&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    OpenFolder& operator=(OpenFolder&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;

    static OpenFolder root() { return OpenFolder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)); }
    // `name` in this folder, when it is a folder itself (a link is not followed).
    OpenFolder child(const char* name) const {
        return OpenFolder(::openat(fd_, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }

private:
    void reset() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
};

// The target of the link `name` in `at`; empty when it has none.
QByteArray linkTarget(const OpenFolder& at, const QByteArray& name) {
    std::vector<char> buf(PATH_MAX);
    const ssize_t n = ::readlinkat(at.fd(), name.constData(), buf.data(), buf.size());
    if (n <= 0 || std::size_t(n) >= buf.size())
        return QByteArray();
    return QByteArray(buf.data(), int(n));
}

// A path resolved one name at a time, as the system resolves it.
class Walk {
public:
    Walk(const QByteArray& path, RemotePath::Links links) : links_(links) {
        at_ = OpenFolder::root();
        reached_ = at_.valid() ? Reached::Folder : Reached::Nothing;
        push(path);
    }

    // The canonical path; empty when there is none.
    QString run() {
        while (!pending_.empty()) {
            const QByteArray name = std::move(pending_.back());
            pending_.pop_back();
            if (name == ".")
                continue;
            if (!(name == ".." ? up() : take(name)))
                return QString();
        }
        return done_.isEmpty() ? QStringLiteral("/") : QFile::decodeName(done_);
    }

private:
    // What the names resolved so far name.
    enum class Reached { Folder, Other, Nothing };

    // The names of `path` to be resolved next, in their order.
    void push(const QByteArray& path) {
        const QList<QByteArray> names = path.split('/');
        for (auto it = names.crbegin(); it != names.crend(); ++it) {
            if (!it->isEmpty())
                pending_.push_back(*it);
        }
    }

    bool up() {
        if (done_.isEmpty())
            return true;
        // Only an existing folder has a parent to go back to: the system
        // refuses "file/.." and "missing/..", and so does this.
        if (reached_ != Reached::Folder)
            return false;
        at_ = at_.child("..");
        done_.truncate(done_.lastIndexOf('/'));
        return at_.valid();
    }

    bool take(const QByteArray& name) {
        if (name.size() > NAME_MAX || done_.size() + 1 + name.size() >= PATH_MAX)
            return false;
        struct stat st;
        // Nothing lies below a name that is no folder: the rest as written.
        if (reached_ != Reached::Folder ||
            ::fstatat(at_.fd(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            done_ += '/' + name;
            reached_ = Reached::Nothing;
            return true;
        }
        if (S_ISLNK(st.st_mode) && (!pending_.empty() || links_ == RemotePath::Links::FollowAll))
            return follow(name);
        done_ += '/' + name;
        if (!S_ISDIR(st.st_mode)) {
            reached_ = Reached::Other;
        } else if (!pending_.empty()) {
            at_ = at_.child(name.constData());
            reached_ = at_.valid() ? Reached::Folder : Reached::Nothing;
        }
        return true;
    }

    // The link's target takes its place, its names resolved in turn.
    bool follow(const QByteArray& link) {
        const QByteArray target = linkTarget(at_, link);
        if (target.isEmpty() || ++hops_ > RemotePath::kMaxLinks)
            return false;
        if (target.startsWith('/')) {
            done_.clear();
            at_ = OpenFolder::root();
            if (!at_.valid())
                return false;
        }
        push(target);
        return true;
    }

    const RemotePath::Links links_;
    std::vector<QByteArray> pending_;  // the names still to resolve, the next last
    QByteArray done_;                  // the names resolved, each after a slash; "" is "/"
    OpenFolder at_;                    // the folder `done_` names while it is one
    Reached reached_ = Reached::Nothing;
    int hops_ = 0;
};

// `path` is `top` itself or a folder above it.
bool holds(const QString& path, const QString& top) {
    return !top.isEmpty() && (path == top || top.startsWith(path + QLatin1Char('/')));
}

}  // namespace

QString RemotePath::canonical(const QString& named, Links links) {
    // Bounded before any work: a path of more bytes than the system takes.
    // Each UTF-16 unit is one byte or more.
    if (named.size() >= PATH_MAX)
        return QString();
    QByteArray path = QFile::encodeName(named);
    path.replace('\\', '/');
    if (path.size() >= PATH_MAX || !path.startsWith('/') || path.contains('\0'))
        return QString();
    return Walk(path, links).run();
}

bool RemotePath::isProtected(const QString& canonical) {
    if (canonical.isEmpty() || canonical == QLatin1String("/"))
        return true;
    const QString home = QDir::cleanPath(QDir::homePath());
    return holds(canonical, RemotePath::canonical(home, Links::FollowAll)) ||
           holds(canonical, home);
}

}  // namespace vexora
