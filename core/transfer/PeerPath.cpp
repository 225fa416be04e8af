#include "core/transfer/PeerPath.h"

#include "core/transfer/NameText.h"

#include <QFile>

#include <cerrno>
#include <climits>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vexora {
namespace {

UniqueFd openRoot() {
    return UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// The target of the link that `fd` (or `name` in it) is; empty when it has none.
QByteArray linkTarget(int fd, const char* name) {
    std::vector<char> buf(PATH_MAX);
    const ssize_t n = ::readlinkat(fd, name, buf.data(), buf.size());
    if (n <= 0 || std::size_t(n) >= buf.size())
        return QByteArray();
    return QByteArray(buf.data(), int(n));
}

}  // namespace

// A path resolved one name at a time, as the system resolves it, into the
// folder that holds the last name.
class PeerPathWalk {
public:
    PeerPathWalk(PeerPath::Links links, PeerPath::Missing missing)
        : links_(links), missing_(missing), at_(openRoot()) {}

    PeerPath run(const QByteArray& path) {
        push(path, '/', false);
        PeerPath out;
        while (at_.valid() && !pending_.empty()) {
            const Name next = std::move(pending_.back());
            pending_.pop_back();
            if (!step(next))
                return PeerPath();
        }
        if (!at_.valid())
            return PeerPath();
        // No name at all ("/"): the root itself.
        out.folder_ = std::move(at_);
        out.name_ = finished_ ? name_ : QByteArrayLiteral(".");
        out.endsInDots_ = endsInDots_;
        out.bytes_ = out.name_ == "." ? done_ : done_ + '/' + out.name_;
        if (out.bytes_.isEmpty())
            out.bytes_ = QByteArrayLiteral("/");
        return out;
    }

private:
    struct Name {
        QByteArray text;
        bool fromLink;  // a name of a link's target, not of the request
    };

    // The names of `path` to be resolved next, in their order.
    void push(const QByteArray& path, char separator, bool fromLink) {
        const QList<QByteArray> names = path.split(separator);
        for (auto it = names.crbegin(); it != names.crend(); ++it) {
            if (!it->isEmpty())
                pending_.push_back({*it, fromLink});
        }
    }

    bool exists(const QByteArray& name) const {
        struct stat st;
        return ::fstatat(at_.get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    }

    bool step(const Name& next) {
        const bool last = pending_.empty();
        const QByteArray& name = next.text;
        if (name == "." || name == "..") {
            if (name == ".." && !up())
                return false;
            if (last)
                finishAt(QByteArrayLiteral("."), true);
            return true;
        }
        // What exists as written is taken as written; otherwise a backslash
        // of the request's own separates names.
        if (!next.fromLink && name.contains('\\') && !exists(name)) {
            push(name, '\\', false);
            if (pending_.empty())  // nothing but backslashes: the folder itself
                finishAt(QByteArrayLiteral("."), false);
            return true;
        }
        if (name.size() > NAME_MAX || done_.size() + 1 + name.size() >= PATH_MAX)
            return false;
        if (last)
            return takeLast(name);
        return enter(next);
    }

    void finishAt(const QByteArray& name, bool dots) {
        name_ = name;
        endsInDots_ = dots;
        finished_ = true;
    }

    bool takeLast(const QByteArray& name) {
        struct stat st;
        if (links_ == PeerPath::Links::FollowAll &&
            ::fstatat(at_.get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode))
            return follow(linkTarget(at_.get(), name.constData()));
        finishAt(name, false);
        return true;
    }

    // A name on the way: a folder to go into, or a link to follow.
    bool enter(const Name& next) {
        const char* name = next.text.constData();
        UniqueFd fd(::openat(at_.get(), name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
        // "." or ".." after a missing name names nothing, so nothing is made for it.
        const QByteArray& after = pending_.back().text;
        if (!fd.valid() && errno == ENOENT && !next.fromLink &&
            missing_ == PeerPath::Missing::MakeFolders && after != "." && after != "..") {
            if (::mkdirat(at_.get(), name, 0777) != 0 && errno != EEXIST)
                return false;
            fd.reset(::openat(at_.get(), name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
        }
        struct stat st;
        if (!fd.valid() || ::fstat(fd.get(), &st) != 0)
            return false;
        if (S_ISLNK(st.st_mode))
            return follow(linkTarget(fd.get(), ""));
        if (!S_ISDIR(st.st_mode))
            return false;  // nothing lies below what is no folder
        at_ = std::move(fd);
        done_ += '/' + next.text;
        return true;
    }

    bool up() {
        if (done_.isEmpty())
            return true;  // the root's parent is the root
        at_.reset(::openat(at_.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        done_.truncate(done_.lastIndexOf('/'));
        return at_.valid();
    }

    // The link's target takes its place, its names resolved in turn.
    bool follow(const QByteArray& target) {
        if (target.isEmpty() || ++hops_ > PeerPath::kMaxLinks)
            return false;
        if (target.startsWith('/')) {
            done_.clear();
            at_ = openRoot();
        }
        push(target, '/', true);
        if (pending_.empty())  // a link to "/"
            finishAt(QByteArrayLiteral("."), false);
        return true;
    }

    const PeerPath::Links links_;
    const PeerPath::Missing missing_;
    std::vector<Name> pending_;  // the names still to resolve, the next last
    QByteArray done_;            // the folders entered, each after a slash; "" is "/"
    UniqueFd at_;                // the folder `done_` names
    QByteArray name_;
    bool finished_ = false;
    bool endsInDots_ = false;
    int hops_ = 0;
};

bool PeerPath::isNameText(const QString& text) {
    return !text.contains(QChar(0)) && QStringView(text).isValidUtf16();
}

PeerPath PeerPath::resolve(const QString& named, Links links, Missing missing) {
    // Bounded before any work: each UTF-16 unit is one byte or more.
    if (named.size() >= PATH_MAX || !isNameText(named))
        return PeerPath();
    const QByteArray path = QFile::encodeName(named);
    if (path.size() >= PATH_MAX || !(path.startsWith('/') || path.startsWith('\\')))
        return PeerPath();
    return PeerPathWalk(links, missing).run(path);
}

QString PeerPath::path() const {
    return NameText::decode(bytes_);
}

bool PeerPath::isText() const {
    return isUtf8(bytes_);
}

bool PeerPath::isUtf8(const QByteArray& bytes) {
    return NameText::isText(bytes);
}

}  // namespace vexora
