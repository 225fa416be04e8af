// Putting a file under a name, on this machine's own file system and on a
// FUSE pass-through that has no no-replace rename (with the files' own inode
// numbers, and with numbers made up for each name): what each move leaves on
// disk, a move onto another file system, and another program that keeps
// creating the name while files are moved onto it.
#include "core/UniqueFd.h"
#include "core/transfer/FilePlacement.h"
#include "tests/support/FusePassThroughFixture.h"
#include "tests/support/NameRacer.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vexora;
using namespace vexora::test;
using Outcome = FilePlacement::Outcome;

Q_DECLARE_METATYPE(FilePlacement::Outcome)

namespace {

QByteArray contentOf(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

bool write(const QString& path, const QByteArray& data) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size() && f.flush();
}

UniqueFd openFolder(const QString& path) {
    return UniqueFd(::open(QFile::encodeName(path).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// Every entry of `dir` (hidden ones too) as "name=contents" or "name/" for a folder.
QStringList listing(const QString& dir) {
    QStringList out;
    for (const QFileInfo& fi : QDir(dir).entryInfoList(
             QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name))
        out << (fi.isSymLink() ? fi.fileName() + "->" + fi.symLinkTarget()
                : fi.isDir()   ? fi.fileName() + "/"
                             : fi.fileName() + "=" + QString::fromLatin1(contentOf(fi.filePath())));
    return out;
}

}  // namespace

class TestFilePlacement : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void movesOnlyAsAsked_data();
    void movesOnlyAsAsked();
    void neverCopiesAcrossFileSystems_data();
    void neverCopiesAcrossFileSystems();
    void racingProgramKeepsItsFiles_data();
    void racingProgramKeepsItsFiles();

private:
    // A fresh folder on the file system of the row ("native" or "fuse").
    QString folderFor(const QString& fs);

    FusePassThroughFixture fuse_;
    FusePassThroughFixture madeUp_;  // inode numbers made up for each name
    QString fuseMissing_;
    QTemporaryDir native_;
    int folders_ = 0;
};

void TestFilePlacement::initTestCase() {
    QVERIFY(native_.isValid());
    fuseMissing_ = FusePassThroughFixture::missing();
    if (fuseMissing_.isEmpty()) {
        QVERIFY2(fuse_.start(), qPrintable(fuse_.error()));
        QVERIFY2(madeUp_.start(FusePassThroughFixture::InodeNumbers::MadeUp),
                 qPrintable(madeUp_.error()));
    }
}

void TestFilePlacement::cleanupTestCase() {
    fuse_.stop();
    madeUp_.stop();
}

QString TestFilePlacement::folderFor(const QString& fs) {
    const QString base = fs == "fuse"           ? fuse_.mountPoint()
                         : fs == "fuse-made-up" ? madeUp_.mountPoint()
                                                : native_.path();
    const QString dir = base + QStringLiteral("/case-%1").arg(++folders_);
    return QDir().mkpath(dir) ? dir : QString();
}

void TestFilePlacement::movesOnlyAsAsked_data() {
    // In a folder: "src" (a file "new", or a folder for "dir:" scenes) moves
    // to "dst". The scene says what stands under "dst" first and what the
    // move may replace.
    QTest::addColumn<QString>("fs");
    QTest::addColumn<QString>("scene");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QStringList>("after");
    const QStringList moved{"dst=new"};
    const QStringList kept{"dst=theirs", "src=new"};
    const QStringList unmoved{"src=new"};
    for (const char* fs : {"native", "fuse", "fuse-made-up"}) {
        const auto row = [&](const char* scene, Outcome o, const QStringList& after) {
            QTest::addRow("%s: %s", fs, scene) << fs << scene << int(o) << after;
        };
        if (QByteArray(fs) == "fuse-made-up") {
            // Only a hard link could move a file here, and its inode number
            // would not show that it is the same file: refused before any
            // link, nothing under the new name, nothing taken aside.
            row("free name", Outcome::Unverifiable, unmoved);
            row("name taken by a file", Outcome::Taken, kept);
            row("name taken by a link that leads nowhere", Outcome::Taken,
                {"dst->" + QString("/nowhere"), "src=new"});
            row("replace the checked file", Outcome::Unverifiable, {"dst=checked", "src=new"});
            row("replace the checked file, another took its place", Outcome::Taken, kept);
            row("replace the checked file, which went since", Outcome::Unverifiable, unmoved);
            row("replace the checked folder", Outcome::Taken, {"dst/", "src=new"});
            row("dir: free name", Outcome::Unsupported, {"src/"});
            continue;
        }
        row("free name", Outcome::Done, moved);
        row("name taken by a file", Outcome::Taken, kept);
        row("name taken by a link that leads nowhere", Outcome::Taken,
            {"dst->" + QString("/nowhere"), "src=new"});
        row("replace the checked file", Outcome::Done, moved);
        row("replace the checked file, another took its place", Outcome::Taken, kept);
        row("replace the checked file, which went since", Outcome::Done, moved);
        row("replace the checked folder", Outcome::Taken, {"dst/", "src=new"});
        // A folder cannot go by a hard link: where there is no no-replace
        // rename, it stays and the result says why.
        if (QByteArray(fs) == "fuse")
            row("dir: free name", Outcome::Unsupported, {"src/"});
        else
            row("dir: free name", Outcome::Done, {"dst/"});
    }
}

void TestFilePlacement::movesOnlyAsAsked() {
    QFETCH(QString, fs);
    QFETCH(QString, scene);
    QFETCH(int, outcome);
    QFETCH(QStringList, after);
    if (fs.startsWith("fuse") && !fuseMissing_.isEmpty())
        QSKIP(qPrintable(fuseMissing_));
    const QString dir = folderFor(fs);
    QVERIFY(!dir.isEmpty());
    if (scene.startsWith("dir:"))
        QVERIFY(QDir(dir).mkdir("src"));
    else
        QVERIFY(write(dir + "/src", "new"));
    const UniqueFd folder = openFolder(dir);
    QVERIFY(folder.valid());
    std::optional<FilePlacement::Entry> replaceable;
    if (scene.contains("taken by a file"))
        QVERIFY(write(dir + "/dst", "theirs"));
    if (scene.contains("link that leads nowhere"))
        QVERIFY(QFile::link("/nowhere", dir + "/dst"));
    if (scene.startsWith("replace the checked folder")) {
        QVERIFY(QDir(dir).mkdir("dst"));
        replaceable = FilePlacement::entryOf(folder.get(), "dst");
    } else if (scene.startsWith("replace")) {
        QVERIFY(write(dir + "/dst", "checked"));
        replaceable = FilePlacement::entryOf(folder.get(), "dst");
        QVERIFY(replaceable);
        if (scene.contains("another took its place")) {
            // Written aside and renamed over it: a new entry, as an editor saves.
            QVERIFY(write(dir + "/theirs.tmp", "theirs"));
            QCOMPARE(::rename(QFile::encodeName(dir + "/theirs.tmp").constData(),
                              QFile::encodeName(dir + "/dst").constData()),
                     0);
        }
        if (scene.contains("went since"))
            QVERIFY(QFile::remove(dir + "/dst"));
    }
    const FilePlacement::Result r =
        FilePlacement::move(folder.get(), "src", folder.get(), "dst", replaceable);
    // What is on disk first: a file left under both names shows there.
    QCOMPARE(listing(dir), after);
    QCOMPARE(int(r.outcome), outcome);
    QCOMPARE(r.keptAside, QByteArray());
    // A failure says why; a success says nothing.
    QCOMPARE(FilePlacement::why(r).isEmpty(), r.ok());
}

void TestFilePlacement::neverCopiesAcrossFileSystems_data() {
    QTest::addColumn<QString>("from");  // "native", "fuse" or "other" (a tmpfs)
    QTest::addColumn<QString>("to");
    QTest::addColumn<bool>("moves");
    QTest::newRow("native onto another file system") << "native"
                                                     << "other" << false;
    QTest::newRow("fuse onto the disk beneath it") << "fuse"
                                                   << "native" << false;
    QTest::newRow("control: within native") << "native"
                                            << "native" << true;
    QTest::newRow("control: within fuse") << "fuse"
                                          << "fuse" << true;
}

void TestFilePlacement::neverCopiesAcrossFileSystems() {
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(bool, moves);
    if ((from == "fuse" || to == "fuse") && !fuseMissing_.isEmpty())
        QSKIP(qPrintable(fuseMissing_));
    QTemporaryDir other(QStringLiteral("/dev/shm/vexora-placement-XXXXXX"));
    struct stat a, b;
    if (to == "other" &&
        (!other.isValid() || ::stat("/dev/shm", &a) != 0 ||
         ::stat(QFile::encodeName(native_.path()).constData(), &b) != 0 || a.st_dev == b.st_dev))
        QSKIP("needs /dev/shm on a file system other than the temporary folder's");
    const QString src = folderFor(from);
    const QString dst = to == "other" ? other.path() : folderFor(to);
    QVERIFY(!src.isEmpty() && !dst.isEmpty());
    const QByteArray data(300 * 1024, 'f');
    QVERIFY(write(src + "/big.bin", data));
    const UniqueFd fromFolder = openFolder(src);
    const UniqueFd toFolder = openFolder(dst);
    const FilePlacement::Result r =
        FilePlacement::move(fromFolder.get(), "big.bin", toFolder.get(), "big.bin");
    QCOMPARE(r.ok(), moves);
    if (moves) {
        QCOMPARE(contentOf(dst + "/big.bin"), data);
        QVERIFY(!QFile::exists(src + "/big.bin"));
        return;
    }
    QCOMPARE(int(r.outcome), int(Outcome::CrossDevice));
    QCOMPARE(FilePlacement::why(r), QStringLiteral("拒绝跨文件系统移动（请复制后删除）"));
    QCOMPARE(contentOf(src + "/big.bin"), data);
    QCOMPARE(listing(dst), QStringList());
}

void TestFilePlacement::racingProgramKeepsItsFiles_data() {
    QTest::addColumn<QString>("fs");
    QTest::addColumn<bool>("replacing");  // the mover replaces a file of its own
    QTest::newRow("fuse: to a free name") << "fuse" << false;
    QTest::newRow("fuse: over the mover's own checked file") << "fuse" << true;
    QTest::newRow("control: native, to a free name") << "native" << false;
    QTest::newRow("control: native, over the mover's own checked file") << "native" << true;
}

void TestFilePlacement::racingProgramKeepsItsFiles() {
    QFETCH(QString, fs);
    QFETCH(bool, replacing);
    if (fs == "fuse" && !fuseMissing_.isEmpty())
        QSKIP(qPrintable(fuseMissing_));
    const QString dir = folderFor(fs);
    QVERIFY(!dir.isEmpty());
    const UniqueFd folder = openFolder(dir);
    NameRacer racer;
    QVERIFY(racer.start(dir + "/dst"));
    int placed = 0, taken = 0, keptAside = 0;
    // At least kMoves, and on until both outcomes came: on a loaded machine the
    // racer may sleep through a whole batch while it holds the name.
    constexpr int kMoves = 1500;
    constexpr int kMaxMoves = 100 * kMoves;
    int moves = 0;
    for (; moves < kMaxMoves && (moves < kMoves || placed == 0 || taken == 0); ++moves) {
        QVERIFY(write(dir + "/src", "mover"));
        const std::optional<FilePlacement::Entry> mine =
            FilePlacement::entryOf(folder.get(), "src");
        std::optional<FilePlacement::Entry> replaceable;
        if (replacing) {
            // A file of the mover's own under the name, checked, then replaced:
            // only while the racer does not hold the name.
            const UniqueFd own(::openat(folder.get(), "dst", O_WRONLY | O_CREAT | O_EXCL, 0644));
            if (own.valid())
                replaceable = FilePlacement::entryOf(folder.get(), "dst");
        }
        const FilePlacement::Result r =
            FilePlacement::move(folder.get(), "src", folder.get(), "dst", replaceable);
        QVERIFY2(r.outcome == Outcome::Done || r.outcome == Outcome::Taken,
                 qPrintable(FilePlacement::why(r)));
        // The mover removes only what is its own, while its files are still
        // there (the number of a removed file may be given to the racer's next).
        const std::optional<FilePlacement::Entry> own = r.ok() ? mine : replaceable;
        if (own && FilePlacement::entryOf(folder.get(), "dst") == own)
            ::unlinkat(folder.get(), "dst", 0);
        ::unlinkat(folder.get(), "src", 0);
        if (!r.keptAside.isEmpty()) {
            // Without an exchanging rename the checked file goes aside first;
            // when the racer took the free name meanwhile it cannot come back,
            // and stays under the name that the result gives: the mover's own.
            QVERIFY(replacing);
            QCOMPARE(FilePlacement::entryOf(folder.get(), r.keptAside), replaceable);
            ::unlinkat(folder.get(), r.keptAside.constData(), 0);
            ++keptAside;
        }
        if (r.ok())
            ++placed;
        else
            ++taken;
    }
    int created = 0, replaced = 0;
    QVERIFY(racer.finish(&created, &replaced));
    qInfo(
        "%s: of %d moves %d placed, %d found the name taken (%d kept the checked file aside); "
        "the racer created %d",
        qPrintable(fs), moves, placed, taken, keptAside, created);
    // Both ran against each other.
    QVERIFY(placed > 0 && taken > 0 && created > 0);
    QCOMPARE(replaced, 0);
    // Nothing left aside or half-placed.
    for (const QString& entry : listing(dir))
        QVERIFY2(entry.startsWith("dst=racer"), qPrintable(entry));
}

VEXORA_TEST_MAIN(TestFilePlacement)
#include "tst_FilePlacement.moc"
