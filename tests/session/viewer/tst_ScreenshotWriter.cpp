// Screenshot files: the name built from a sanitised peer id and the local
// time, a suffix instead of overwriting, never writing through an existing
// file or link, mode 0600 from the moment the file exists (watched with
// inotify from another thread), nothing left behind on failure, and the PNG
// equal pixel for pixel to the picture.
#include "session/viewer/ScreenshotWriter.h"
#include "tests/support/FileMode.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <thread>

#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vexora;
using namespace vexora::test;

namespace {

// A fixed time for every save, so each expected name carries a known stamp in yyyyMMdd-hhmmss form
// instead of the clock's.
const QDateTime kTime(QDate(2026, 3, 5), QTime(14, 7, 9));

// Seeded random pixels give a reproducible picture that differs from seed to seed and compresses
// poorly; for RGB32 the top byte is forced to 0xFF, while ARGB32 keeps a random alpha.
QImage noise(int w, int h, QImage::Format format, quint32 seed) {
    QImage img(w, h, format);
    QRandomGenerator rng(seed);
    for (int y = 0; y < h; ++y) {
        // Both formats used here have 32 bits per pixel, so a scan line can be filled as quint32
        // words.
        auto* row = reinterpret_cast<quint32*>(img.scanLine(y));
        for (int x = 0; x < w; ++x)
            row[x] =
                format == QImage::Format_RGB32 ? (rng.generate() | 0xFF000000u) : rng.generate();
    }
    return img;
}

QByteArray readAll(const QString& path) {
    QFile f(path);
    // A file that cannot be opened reads as empty bytes, which compare unequal to any non-empty
    // content.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    // True only when the file opened and the whole buffer was written.
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

QStringList entries(const QString& folder) {
    // Hidden and system entries are listed too, sorted by name, so fifos, links and any leftover
    // file count in the comparisons.
    return QDir(folder).entryList(
        QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System | QDir::Hidden, QDir::Name);
}

}  // namespace

class TestScreenshotWriter : public QObject {
    Q_OBJECT
private slots:
    // Runs before each test function: a fresh folder and the same seed-7 picture, so no test sees
    // an earlier test's files or suffixes.
    void init();
    void fileName_data();
    void fileName();
    void sameSecondGetsASuffix();
    void takenNameIsNeverWrittenThrough_data();
    void takenNameIsNeverWrittenThrough();
    void folderIsMadeWithItsParents();
    void folderNotCreatable();
    void failedWriteLeavesNothing();
    void privateFromCreation();
    void pixelsAreThePicture_data();
    void pixelsAreThePicture();

private:
    // Each init replaces the folder, and the previous QTemporaryDir removes its folder when it is
    // destroyed.
    std::unique_ptr<QTemporaryDir> dir_;
    QImage picture_;
};

void TestScreenshotWriter::init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    picture_ = noise(64, 48, QImage::Format_RGB32, 7);
}

void TestScreenshotWriter::fileName_data() {
    QTest::addColumn<QString>("peerId");
    // The sanitised id expected between "vexora-" and the time stamp in the file name.
    QTest::addColumn<QString>("inName");
    QTest::newRow("digits") << "123456789"
                            << "123456789";
    QTest::newRow("letters, dash, underscore") << "Ab-z_09"
                                               << "Ab-z_09";
    // Each character other than a letter, digit, dash or underscore becomes one underscore, so
    // "../a b" gives "___a_b".
    QTest::newRow("climbing out") << "../a b"
                                  << "___a_b";
    QTest::newRow("separators and dots") << "a/b\\c:d.e"
                                         << "a_b_c_d_e";
    // Counted per character: the emoji is two UTF-16 units in a QString but still gives one
    // underscore, so three characters give three.
    QTest::newRow("one underscore per character") << "中文😀"
                                                  << "___";
    // QChar(0) is appended on its own because a string literal would end at the null.
    QTest::newRow("control characters") << QString("a\nb") + QChar(0) << "a_b_";
    QTest::newRow("empty") << ""
                           << "";
}

void TestScreenshotWriter::fileName() {
    QFETCH(QString, peerId);
    QFETCH(QString, inName);
    // safeId is checked on its own, and then as part of the name that save builds.
    QCOMPARE(ScreenshotWriter::safeId(peerId), inName);
    const ScreenshotWriter::Result r =
        ScreenshotWriter::save(picture_, dir_->path(), peerId, kTime);
    const QString name = "vexora-" + inName + "-20260305-140709.png";
    QVERIFY(r.ok);
    QCOMPARE(r.path, dir_->path() + "/" + name);
    // One plain file directly in the folder, nothing anywhere else.
    QCOMPARE(entries(dir_->path()), QStringList{name});
    QVERIFY(QFileInfo(r.path).isFile());
}

void TestScreenshotWriter::sameSecondGetsASuffix() {
    const QImage second = noise(64, 48, QImage::Format_RGB32, 8);
    const QImage third = noise(64, 48, QImage::Format_RGB32, 9);
    const auto a = ScreenshotWriter::save(picture_, dir_->path(), "D1", kTime);
    // Read before the later saves, to show that they leave the first file's bytes untouched.
    const QByteArray firstBytes = readAll(a.path);
    const auto b = ScreenshotWriter::save(second, dir_->path(), "D1", kTime);
    const auto c = ScreenshotWriter::save(third, dir_->path(), "D1", kTime);
    QVERIFY(a.ok && b.ok && c.ok);
    const QString base = dir_->path() + "/vexora-D1-20260305-140709";
    QCOMPARE(a.path, base + ".png");
    QCOMPARE(b.path, base + "-2.png");
    QCOMPARE(c.path, base + "-3.png");
    QCOMPARE(readAll(a.path), firstBytes);
    // The loaded PNG is converted to RGB32 before the comparison, since it may load in another
    // format.
    QCOMPARE(QImage(a.path).convertToFormat(QImage::Format_RGB32), picture_);
    QCOMPARE(QImage(b.path).convertToFormat(QImage::Format_RGB32), second);
    QCOMPARE(QImage(c.path).convertToFormat(QImage::Format_RGB32), third);
}

void TestScreenshotWriter::takenNameIsNeverWrittenThrough_data() {
    QTest::addColumn<QString>("what");
    QTest::newRow("a file") << "file";
    QTest::newRow("a link to a file") << "link";
    QTest::newRow("a dangling link") << "dangling";
    QTest::newRow("a folder") << "folder";
    QTest::newRow("a fifo") << "fifo";
}

void TestScreenshotWriter::takenNameIsNeverWrittenThrough() {
    QFETCH(QString, what);
    const QString name = dir_->path() + "/vexora-D1-20260305-140709.png";
    // Link targets live in a second folder, so the save folder holds only the taken name and the
    // new file.
    QTemporaryDir elsewhere;
    const QString target = elsewhere.path() + "/target";
    const QByteArray keep("keep me");
    if (what == "file") {
        QVERIFY(writeFile(name, keep));
    } else if (what == "link") {
        QVERIFY(writeFile(target, keep));
        QVERIFY(QFile::link(target, name));
    } else if (what == "dangling") {
        QVERIFY(QFile::link(target, name));
    } else if (what == "folder") {
        QVERIFY(QDir().mkdir(name));
    } else {
        // mkfifo returns 0 when the fifo was made.
        QCOMPARE(::mkfifo(QFile::encodeName(name).constData(), 0600), 0);
    }
    const ScreenshotWriter::Result r = ScreenshotWriter::save(picture_, dir_->path(), "D1", kTime);
    QVERIFY(r.ok);
    QCOMPARE(r.path, dir_->path() + "/vexora-D1-20260305-140709-2.png");
    QCOMPARE(QImage(r.path).convertToFormat(QImage::Format_RGB32), picture_);
    if (what == "file")
        QCOMPARE(readAll(name), keep);
    if (what == "link") {
        QCOMPARE(readAll(target), keep);
        QCOMPARE(QFileInfo(name).symLinkTarget(), target);
    }
    if (what == "dangling") {
        QVERIFY(!QFileInfo::exists(target));
        QVERIFY(QFileInfo(name).isSymLink());
    }
    // Two entries: the one that was already there under the first name and the -2 file.
    QCOMPARE(entries(dir_->path()).size(), 2);
}

void TestScreenshotWriter::folderIsMadeWithItsParents() {
    const QString folder = dir_->path() + "/a/b/Pictures";
    const ScreenshotWriter::Result r = ScreenshotWriter::save(picture_, folder, "D1", kTime);
    QVERIFY(r.ok);
    QCOMPARE(r.path, folder + "/vexora-D1-20260305-140709.png");
    QVERIFY(QFileInfo(r.path).isFile());
}

void TestScreenshotWriter::folderNotCreatable() {
    // A file where a parent folder should be.
    const QString blocker = dir_->path() + "/blocker";
    QVERIFY(writeFile(blocker, "x"));
    const QString folder = blocker + "/Pictures";
    const ScreenshotWriter::Result r = ScreenshotWriter::save(picture_, folder, "D1", kTime);
    QVERIFY(!r.ok);
    // Even on failure the result carries the path that the save aimed for.
    QCOMPARE(r.path, folder + "/vexora-D1-20260305-140709.png");
    // Nothing is made beside or below the blocking file, and its content stays as it was.
    QCOMPARE(entries(dir_->path()), QStringList{"blocker"});
    QCOMPARE(readAll(blocker), QByteArray("x"));
}

// The write fails after the file exists: a file size limit stands in for a
// full disk (the process runs as root, so permissions cannot make it fail).
void TestScreenshotWriter::failedWriteLeavesNothing() {
    const QImage big = noise(300, 300, QImage::Format_RGB32, 11);  // a PNG of ~270 kB
    struct rlimit old {};
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit small = old;
    // A 4096-byte soft limit, far below the PNG's size, so the write fails partway through, after
    // the file exists.
    small.rlim_cur = 4096;
    // Going past RLIMIT_FSIZE raises SIGXFSZ, whose default action ends the process; while it is
    // ignored the write returns an error instead.
    auto* oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const ScreenshotWriter::Result r = ScreenshotWriter::save(big, dir_->path(), "D1", kTime);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    QVERIFY(!r.ok);
    QCOMPARE(r.path, dir_->path() + "/vexora-D1-20260305-140709.png");
    QCOMPARE(entries(dir_->path()), QStringList());
    // The same picture then saves under the first name.
    const ScreenshotWriter::Result again = ScreenshotWriter::save(big, dir_->path(), "D1", kTime);
    QVERIFY(again.ok);
    // Getting the first name again shows that the failed save left nothing behind under it.
    QCOMPARE(again.path, r.path);
}

// Another thread reads inotify events and looks at each new file the moment
// it appears, with a umask that would let group and others in.
void TestScreenshotWriter::privateFromCreation() {
    const int fd = ::inotify_init1(IN_CLOEXEC);
    QVERIFY(fd >= 0);
    const QByteArray folder = QFile::encodeName(dir_->path());
    // IN_CREATE fires as soon as the name exists, before any data is written; IN_MODIFY and
    // IN_CLOSE_WRITE give further looks while the file is being written.
    QVERIFY(::inotify_add_watch(fd, folder.constData(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE) >=
            0);
    std::atomic<int> created{0};
    std::atomic<int> seen{0};
    std::atomic<int> wideModes{0};
    std::thread watcher([&] {
        // Events are read in place from the buffer, so it is aligned like inotify_event.
        alignas(inotify_event) char buf[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0)
                return;
            // One read can return several events, each a header followed by ev->len bytes of name.
            for (ssize_t i = 0; i < n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf + i);
                i += ssize_t(sizeof(inotify_event) + ev->len);
                const QByteArray name(ev->len ? ev->name : "");
                // The stop file is written only after every save, so its event arrives after all
                // of theirs and ends the thread.
                if (name == "stop")
                    return;
                struct stat st {};
                // lstat checks a link itself rather than its target; a name that is already gone
                // is skipped.
                if (::lstat((folder + "/" + name).constData(), &st) != 0)
                    continue;
                if (ev->mask & IN_CREATE)
                    ++created;
                ++seen;
                // Any group or other permission bit counts as a wide mode.
                if (st.st_mode & 077)
                    ++wideModes;
            }
        }
    });
    // With umask 0, any mode the writer does not set itself shows up as group or other bits.
    const mode_t oldMask = ::umask(0);
    constexpr int kSaves = 40;
    QStringList paths;
    for (int i = 0; i < kSaves; ++i)
        paths << ScreenshotWriter::save(picture_, dir_->path(), "D1", kTime).path;
    ::umask(oldMask);
    QVERIFY(writeFile(dir_->path() + "/stop", ""));
    watcher.join();
    ::close(fd);
    // Every save makes one new file under its own suffixed name, so 40 saves give 40 IN_CREATE
    // events, and seen also counts the later modify and close events.
    QCOMPARE(created.load(), kSaves);
    QVERIFY(seen.load() >= kSaves);
    QCOMPARE(wideModes.load(), 0);
    for (const QString& p : paths)
        QCOMPARE(fileMode(p), 0600);
}

void TestScreenshotWriter::pixelsAreThePicture_data() {
    QTest::addColumn<QImage>("picture");
    QTest::newRow("desktop picture") << noise(320, 240, QImage::Format_RGB32, 1);
    QTest::newRow("odd size") << noise(333, 77, QImage::Format_RGB32, 2);
    QTest::newRow("one pixel") << noise(1, 1, QImage::Format_RGB32, 3);
    QTest::newRow("with alpha") << noise(40, 30, QImage::Format_ARGB32, 4);
}

void TestScreenshotWriter::pixelsAreThePicture() {
    QFETCH(QImage, picture);
    const ScreenshotWriter::Result r = ScreenshotWriter::save(picture, dir_->path(), "D1", kTime);
    QVERIFY(r.ok);
    // A PNG file starts with this eight-byte signature.
    QCOMPARE(readAll(r.path).left(8), QByteArray("\x89PNG\r\n\x1a\n"));
    const QImage back(r.path, "PNG");
    QCOMPARE(back.size(), picture.size());
    // Converting back to the source format lets the ARGB32 row show that alpha survives as well.
    QCOMPARE(back.convertToFormat(picture.format()), picture);
}

VEXORA_TEST_MAIN(TestScreenshotWriter)
#include "tst_ScreenshotWriter.moc"
