#include "core/transfer/LiveMark.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vexora {
namespace {

constexpr char kPrefix = 'm';
constexpr int kHexDigits = 16;

// The marks this process holds, one a folder. A child made by fork inherits the
// parent's descriptors (and with them the parent's locks): the owner's id says
// whose they are.
struct Held {
    QString folder;
    QByteArray mark;
    int fd = -1;
};

struct Marks {
    pid_t owner = 0;
    std::vector<Held> held;
};

std::vector<Held>& ours() {
    static Marks marks;
    if (marks.owner != ::getpid()) {
        // Closing the parent's copies in a child leaves the parent's locks alone.
        for (const Held& h : marks.held)
            ::close(h.fd);
        marks.held.clear();
        marks.owner = ::getpid();
    }
    return marks.held;
}

const Held* heldFor(const QString& folder) {
    for (const Held& h : ours()) {
        if (h.folder == folder)
            return &h;
    }
    return nullptr;
}

QByteArray pathOf(const QString& folder, const QByteArray& mark) {
    return QFile::encodeName(folder) + '/' + mark;
}

// True when nobody holds the mark's lock any more; the file is removed then,
// while this process holds the lock, so that nobody can take it up again.
bool takeOverDead(const QString& folder, const QByteArray& mark) {
    const QByteArray path = pathOf(folder, mark);
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return errno == ENOENT;
    int rc = 0;
    do
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    const bool dead = rc == 0;
    if (dead)
        ::unlink(path.constData());
    ::close(fd);
    return dead;
}

}  // namespace

bool LiveMark::isMark(const QByteArray& text) {
    if (text.size() != 1 + kHexDigits || text.at(0) != kPrefix)
        return false;
    for (int i = 1; i < text.size(); ++i) {
        const char c = text.at(i);
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

QByteArray LiveMark::own(const QString& folder) {
    if (const Held* h = heldFor(folder))
        return h->mark;
    if (!QDir().mkpath(folder))
        return {};
    ::chmod(QFile::encodeName(folder).constData(), 0700);
    const quint64 n = QRandomGenerator::system()->generate64();
    const QByteArray mark = kPrefix + QByteArray::number(n, 16).rightJustified(kHexDigits, '0');
    const QByteArray path = pathOf(folder, mark);
    const int fd =
        ::open(path.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return {};
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::unlink(path.constData());
        ::close(fd);
        return {};
    }
    ours().push_back({folder, mark, fd});
    return mark;
}

bool LiveMark::alive(const QString& folder, const QByteArray& mark) {
    const Held* h = heldFor(folder);
    if (h && h->mark == mark)
        return true;
    return isMark(mark) && !takeOverDead(folder, mark);
}

void LiveMark::clearDead(const QString& folder) {
    const Held* h = heldFor(folder);
    const QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& name : names) {
        const QByteArray mark = QFile::encodeName(name);
        if (isMark(mark) && !(h && h->mark == mark))
            takeOverDead(folder, mark);
    }
}

}  // namespace vexora
