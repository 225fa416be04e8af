// The agent's file system service on a temporary home folder: path forms,
// the folders that never go, listings against the disk, removal of links,
// renames that replace nothing and sizes that the file belies.
//
// Spellings of the root's parent ("/..") are only checked here, never removed:
// a removal that went wrong would run from the root of this machine. The
// session suite removes them from an agent whose file system is read-only
// outside its sandbox.
#include "core/transfer/PeerPath.h"
#include "session/files/RemoteFileSystem.h"
#include "tests/support/TestMain.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <climits>

using namespace vexora;
using Result = RemoteFileSystem::Result;
using Links = PeerPath::Links;

namespace {

// The path that `named` resolves to; "" when it names nothing.
QString canonicalOf(const QString& named, Links links) {
    const PeerPath p = PeerPath::resolve(named, links);
    return p.valid() ? p.path() : QString();
}

void writeFile(const QString& path, qint64 size) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(size, 'x'));
}

}  // namespace

class TestRemoteFileSystem : public QObject {
    Q_OBJECT
private slots:
    void normalise_data();
    void normalise();
    void canonical_data();
    void canonical();
    void protectedFolders_data();
    void protectedFolders();
    void listingMatchesTheDisk();
    void topLevelIsHomeAndRoot();
    void relativePathsAreRefused_data();
    void relativePathsAreRefused();
    void topFoldersAreNeverRemovedOrRenamed_data();
    void topFoldersAreNeverRemovedOrRenamed();
    void removingALinkKeepsItsTarget();
    void linksDoNotReachTheTopFolders_data();
    void linksDoNotReachTheTopFolders();
    void upOverWhatIsNoFolderNamesNothing_data();
    void upOverWhatIsNoFolderNamesNothing();
    void longPathsAndNamesAreRefused_data();
    void longPathsAndNamesAreRefused();
    void renameReplacesNothing_data();
    void renameReplacesNothing();
    void sizeIsReliable_data();
    void sizeIsReliable();
};

void TestRemoteFileSystem::normalise_data() {
    QTest::addColumn<QString>("in");
    QTest::addColumn<QString>("out");
    // Backslashes may be part of a name: PeerPath reads them.
    QTest::newRow("backslashes stay; doubles, trailing") << "\\\\home\\\\u//x/"
                                                         << "\\\\home\\\\u/x";
    QTest::newRow("root stays") << "/"
                                << "/";
    QTest::newRow("doubled root") << "//"
                                  << "/";
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("three slashes") << "/a///b"
                                   << "/a/b";
    QTest::newRow("relative kept as it is") << "tmp/x/"
                                            << "tmp/x";
}

void TestRemoteFileSystem::normalise() {
    QFETCH(QString, in);
    QFETCH(QString, out);
    QCOMPARE(RemoteFileSystem::normalise(in), out);
}

// The rows expect protection by whole path names, not by text prefix: with a home of /home/u, the
// folder above it, /home, is protected, while /home/ux is not. Every spelling that resolves to the
// root, home or a folder above home counts, so dots and doubled slashes change nothing.
void TestRemoteFileSystem::protectedFolders_data() {
    const QString home = QDir::homePath();
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("isProtected");
    QTest::newRow("/") << "/" << true;
    QTest::newRow("//") << "//" << true;
    QTest::newRow("/.") << "/." << true;
    QTest::newRow("home") << home << true;
    QTest::newRow("home/sub/..") << home + "/sub/.." << true;
    QTest::newRow("home/.") << home + "/." << true;
    QTest::newRow("a folder above home") << QFileInfo(home).absolutePath() << true;
    QTest::newRow("inside home") << home + "/sub" << false;
    QTest::newRow("home's name with a suffix") << home + "x" << false;
    QTest::newRow("/tmp-like sibling") << "/nonexistent-vexora" << false;
    // The root's parent is the root, in every spelling.
    for (const char* up :
         {"/..", "//..", "\\..", "/./..", "/../..", "/tmp/../..", "/../tmp/../..", "\\tmp\\..\\.."})
        QTest::addRow("%s", up) << QString::fromLatin1(up) << true;
    // "/.." + home resolves to home itself because the root's parent is the root: "/../home/u" is
    // "/home/u". Two rows down, "/../../home/u/sub" lands inside home and is not protected.
    QTest::newRow("/../home") << "/.." + home << true;
    QTest::newRow("home/../..") << home + "/../.." << true;
    QTest::newRow("/../inside home") << "/../.." + home + "/sub" << false;
}

void TestRemoteFileSystem::canonical_data() {
    // Names relative to a folder of the test ($): "t" a folder in "a", "l" a
    // link to it by its full path, "r" a link to it by a relative one, "o1" and
    // "o2" links to each other, a folder "a\t", and "bl" a link to "a/t\..".
    QTest::addColumn<QString>("named");
    // True maps to Links::KeepLast (a link as the last name stays a link) and false to
    // Links::FollowAll, as canonical() chooses below.
    QTest::addColumn<bool>("keepLast");
    QTest::addColumn<QString>("canonical");  // "" no canonical form
    // Each spelling of the root's parent is added twice, once for each link mode, and both must
    // give "/". The literal "\\.\\.." is the text \.\.., so backslashes here act as separators.
    for (const char* up : {"/..", "//..", "\\..", "/./..", "/../..", "/tmp/../..", "\\.\\.."}) {
        QTest::addRow("%s", up) << QString::fromLatin1(up) << true << "/";
        QTest::addRow("%s, links followed", up) << QString::fromLatin1(up) << false << "/";
    }
    QTest::newRow("dots and doubles") << "$//a/./t/..//t" << true << "$/a/t";
    // A missing name in the middle leaves no canonical form, but a missing last name is kept, so a
    // path for a folder yet to be made still resolves.
    QTest::newRow("a missing name on the way") << "$/a/new/./deeper" << true << "";
    QTest::newRow("a missing name last") << "$/a/./new" << true << "$/a/new";
    // Backslashes: a name as written when it exists, else separators.
    QTest::newRow("a name with a backslash") << "$/a\\t" << true << "$/a\\t";
    // No entry is called "a\t\..\t" as written, so the backslashes are read as separators:
    // a/t/../t becomes $/a/t.
    QTest::newRow("backslashes naming nothing as written") << "$/a\\t\\..\\t" << true << "$/a/t";
    // The link's target "a/t\.." is read by the system with the backslash inside a name, and no
    // such name is under "a". So "f" sits below a missing name and nothing is named.
    QTest::newRow("a link's target is taken as the system takes it") << "$/bl/f" << true << "";
    QTest::newRow("relative") << "x/y" << true << "";
    QTest::newRow("relative dots") << "../x" << false << "";
    QTest::newRow("empty") << "" << true << "";
    // The embedded NUL must refuse the whole name rather than cut it to "/tmp/x".
    QTest::newRow("a NUL") << QStringLiteral("/tmp/x") + QChar(0) + "/../.." << true << "";
    QTest::newRow("a link kept last") << "$/l" << true << "$/l";
    QTest::newRow("a link followed last") << "$/l" << false << "$/a/t";
    QTest::newRow("a link on the way") << "$/l/f" << true << "$/a/t/f";
    // ".." climbs from the link's target, not from the folder holding the link: $/l is $/a/t, so
    // $/l/.. is $/a rather than $.
    QTest::newRow("up from a link's target") << "$/l/.." << true << "$/a";
    QTest::newRow("a link with a trailing dot") << "$/l/." << true << "$/a/t";
    QTest::newRow("a relative link") << "$/r/f" << true << "$/a/t/f";
    // r is the relative link a/t, so $/r/../.. climbs from $/a/t twice and lands on $.
    QTest::newRow("up from a relative link's target") << "$/r/../.." << true << "$";
    // o1 and o2 point at each other, so following them to reach "f" never ends and the row expects
    // no form. With the loop as the last name and KeepLast, the link itself is the answer.
    QTest::newRow("links in a loop") << "$/o1/f" << true << "";
    QTest::newRow("a loop kept last") << "$/o1" << true << "$/o1";
}

// The tree is built under the canonical form of the temporary folder, so "$" in the expected text
// matches what resolution returns even when the temporary folder is reached through a link.
void TestRemoteFileSystem::canonical() {
    QFETCH(QString, named);
    QFETCH(bool, keepLast);
    QFETCH(QString, canonical);
    QTemporaryDir dir;
    const QString d = QFileInfo(dir.path()).canonicalFilePath();
    QVERIFY(QDir(d).mkpath("a/t"));
    QVERIFY(QFile::link(d + "/a/t", d + "/l"));
    QVERIFY(QFile::link("a/t", d + "/r"));
    QVERIFY(QFile::link("o2", d + "/o1"));
    QVERIFY(QFile::link("o1", d + "/o2"));
    // On this system a backslash is an ordinary byte of a name, so this makes one folder literally
    // named "a\t" beside the folder a.
    QVERIFY(QDir(d).mkpath("a\\t"));
    QVERIFY(QFile::link("a/t\\..", d + "/bl"));
    const auto links = keepLast ? Links::KeepLast : Links::FollowAll;
    // replace() edits the fetched copies in place, putting the real folder in both the input and
    // the expected path.
    QCOMPARE(canonicalOf(named.replace("$", d), links), canonical.replace("$", d));
}

// Paths are normalised first, as every caller of isProtected in these tests does.
void TestRemoteFileSystem::protectedFolders() {
    QFETCH(QString, path);
    QFETCH(bool, isProtected);
    QCOMPARE(RemoteFileSystem::isProtected(RemoteFileSystem::normalise(path)), isProtected);
}

void TestRemoteFileSystem::listingMatchesTheDisk() {
    QTemporaryDir dir;
    const QString root = dir.path();
    QVERIFY(QDir(root).mkdir("b-dir"));
    QVERIFY(QDir(root).mkdir("A-dir"));
    QVERIFY(QDir(root).mkdir(".hidden-dir"));
    writeFile(root + "/b.txt", 7);
    writeFile(root + "/C.txt", 0);
    writeFile(root + "/.hidden", 1);
    writeFile(root + "/a.bin", 5000);
    QVERIFY(QFile::link(root + "/b-dir", root + "/link-to-dir"));
    const QDateTime stamp = QDateTime::fromSecsSinceEpoch(1600000000).addMSecs(750);
    {
        QFile f(root + "/a.bin");
        QVERIFY(f.open(QIODevice::ReadWrite));
        QVERIFY(f.setFileTime(stamp, QFileDevice::FileModificationTime));
    }
    const QJsonArray entries = RemoteFileSystem::list(root);
    QStringList names;
    for (const QJsonValue& v : entries)
        names << v.toObject().value("name").toString();
    // Folders first (a link to one counts as one), each group in byte order.
    QCOMPARE(names, (QStringList{".hidden-dir", "A-dir", "b-dir", "link-to-dir", ".hidden", "C.txt",
                                 "a.bin", "b.txt"}));
    for (const QJsonValue& v : entries) {
        const QJsonObject e = v.toObject();
        const QFileInfo fi(root + "/" + e.value("name").toString());
        QCOMPARE(e.value("dir").toBool(), fi.isDir());
        // QFileInfo follows the link, so link-to-dir is a folder here and its size must be 0 like
        // any folder's.
        QCOMPARE(e.value("size").toInteger(), fi.isDir() ? 0 : fi.size());
        QCOMPARE(e.value("mtime").toInteger(), fi.lastModified().toSecsSinceEpoch());
    }
    QCOMPARE(entries.at(6).toObject().value("mtime").toInteger(), 1600000000);
    // A folder that does not exist lists as an empty array, the same result as an empty folder.
    QVERIFY(RemoteFileSystem::list(root + "/missing").isEmpty());
}

// An empty path lists the two top entries, home first and then "/". Home carries its real mtime,
// while the root entry must equal entry("/", true, 0, 0), with size and mtime both 0.
void TestRemoteFileSystem::topLevelIsHomeAndRoot() {
    const QJsonArray top = RemoteFileSystem::list(QString());
    QCOMPARE(top.size(), 2);
    QCOMPARE(top.at(0).toObject().value("name").toString(), QDir::homePath());
    QVERIFY(top.at(0).toObject().value("dir").toBool());
    QCOMPARE(top.at(0).toObject().value("mtime").toInteger(),
             QFileInfo(QDir::homePath()).lastModified().toSecsSinceEpoch());
    QCOMPARE(top.at(1).toObject(), RemoteFileSystem::entry("/", true, 0, 0));
}

void TestRemoteFileSystem::relativePathsAreRefused_data() {
    QTest::addColumn<QString>("path");
    QTest::newRow("tmp/x") << "tmp/x";
    QTest::newRow("../x") << "../x";
    QTest::newRow("x") << "x";
}

// The working folder is moved into a temporary folder holding tmp/x and x. A relative path
// resolved against it would find real entries, so a pass proves each call refused before touching
// them.
void TestRemoteFileSystem::relativePathsAreRefused() {
    QFETCH(QString, path);
    // Relative to the agent's working folder: nothing may happen there.
    const QString cwd = QDir::currentPath();
    QTemporaryDir dir;
    QVERIFY(QDir::setCurrent(dir.path()));
    QVERIFY(QDir().mkpath("tmp/x"));
    writeFile(dir.path() + "/x", 3);
    QCOMPARE(RemoteFileSystem::makeFolder(path), Result::Relative);
    QCOMPARE(RemoteFileSystem::remove(path), Result::Relative);
    QCOMPARE(RemoteFileSystem::rename(path, dir.path() + "/moved"), Result::Relative);
    // A relative destination is refused as well, even when the source is absolute and exists.
    QCOMPARE(RemoteFileSystem::rename(dir.path() + "/x", path + "-new"), Result::Relative);
    QVERIFY(RemoteFileSystem::list(path).isEmpty());
    QVERIFY(QFileInfo(dir.path() + "/tmp/x").isDir());
    QVERIFY(QFileInfo(dir.path() + "/x").isFile());
    QVERIFY(!QFileInfo::exists(dir.path() + "/moved"));
    // The working folder is restored so later tests resolve paths as before.
    QVERIFY(QDir::setCurrent(cwd));
}

void TestRemoteFileSystem::topFoldersAreNeverRemovedOrRenamed_data() {
    const QString home = QDir::homePath();
    QTest::addColumn<QString>("path");
    QTest::newRow("/") << "/";
    QTest::newRow("//") << "//";
    QTest::newRow("home") << home;
    QTest::newRow("home/") << home + "/";
    QTest::newRow("home/sub/..") << home + "/sub/..";
    QTest::newRow("folder above home") << QFileInfo(home).absolutePath();
}

// sub and keep.txt give home contents whose survival shows that neither the removal nor the rename
// reached into home.
void TestRemoteFileSystem::topFoldersAreNeverRemovedOrRenamed() {
    QFETCH(QString, path);
    const QString home = QDir::homePath();
    QVERIFY(QDir(home).mkpath("sub"));
    writeFile(home + "/keep.txt", 4);
    const QString p = RemoteFileSystem::normalise(path);
    QCOMPARE(RemoteFileSystem::remove(p), Result::Protected);
    QCOMPARE(RemoteFileSystem::rename(p, home + "-moved"), Result::Protected);
    QVERIFY(QFileInfo(home + "/keep.txt").isFile());
    QVERIFY(QFileInfo(home + "/sub").isDir());
    QVERIFY(!QFileInfo::exists(home + "-moved"));
}

void TestRemoteFileSystem::removingALinkKeepsItsTarget() {
    QTemporaryDir dir;
    const QString root = dir.path();
    QVERIFY(QDir(root).mkpath("target/inner"));
    writeFile(root + "/target/a.txt", 2);
    writeFile(root + "/target/inner/b.txt", 2);
    QVERIFY(QDir(root).mkpath("holder"));
    QVERIFY(QFile::link(root + "/target", root + "/holder/link"));
    QVERIFY(QFile::link(root + "/target", root + "/link"));
    // The link itself, and a folder holding one: the target's files stay.
    QCOMPARE(RemoteFileSystem::remove(root + "/link"), Result::Done);
    QCOMPARE(RemoteFileSystem::remove(root + "/holder"), Result::Done);
    // exists() is false for a dangling link, so isSymLink is checked too, to prove the link itself
    // is gone and not merely broken.
    QVERIFY(!QFileInfo::exists(root + "/link") && !QFileInfo(root + "/link").isSymLink());
    QVERIFY(!QFileInfo::exists(root + "/holder"));
    QVERIFY(QFileInfo(root + "/target/a.txt").isFile());
    QVERIFY(QFileInfo(root + "/target/inner/b.txt").isFile());
    // A folder goes with its contents, a file alone; a missing path fails.
    QCOMPARE(RemoteFileSystem::remove(root + "/target"), Result::Done);
    QVERIFY(!QFileInfo::exists(root + "/target"));
    // Once the target is gone, removing it again reports Failed rather than Done.
    QCOMPARE(RemoteFileSystem::remove(root + "/target"), Result::Failed);
}

void TestRemoteFileSystem::linksDoNotReachTheTopFolders_data() {
    // Paths under a folder of links made by the test: "up" leads to the folder
    // above home, "root" to "/", "hop" to "up", "home" to home itself.
    const QString home = QDir::homePath();
    const QString name = QFileInfo(home).fileName();
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("isProtected");
    // up/<home's name> is home reached through a link to its parent, so it counts as home itself.
    QTest::newRow("through a link to the folder above") << "up/" + name << true;
    QTest::newRow("through two links") << "hop/" + name << true;
    QTest::newRow("through a link to /") << "root" + home << true;
    QTest::newRow("through a link to /, a folder above home")
        << "root" + QFileInfo(home).absolutePath() << true;
    // The link named root is not protected: removing it acts on the link, which
    // removingALinkKeepsItsTarget shows leaves the target.
    QTest::newRow("a link to /, the link itself") << "root" << false;
    QTest::newRow("through links, then up again") << "up/" + name + "/sub/.." << true;
    QTest::newRow("a link to home goes as a link") << "home" << false;
    QTest::newRow("inside home through a link") << "home/sub" << false;
    QTest::newRow("a sibling of home through a link") << "up/" + name + "x" << false;
}

void TestRemoteFileSystem::linksDoNotReachTheTopFolders() {
    QFETCH(QString, path);
    QFETCH(bool, isProtected);
    const QString home = QDir::homePath();
    QVERIFY(QDir(home).mkpath("sub"));
    writeFile(home + "/keep.txt", 4);
    writeFile(home + "/sub/inner.txt", 4);
    QTemporaryDir dir;
    const QString links = dir.path();
    // Every link sits in a temporary folder outside home, so none of them lies under the folders
    // that are guarded.
    QVERIFY(QFile::link(QFileInfo(home).absolutePath(), links + "/up"));
    QVERIFY(QFile::link(links + "/up", links + "/hop"));
    QVERIFY(QFile::link("/", links + "/root"));
    QVERIFY(QFile::link(home, links + "/home"));
    const QString p = RemoteFileSystem::normalise(links + "/" + path);
    QCOMPARE(RemoteFileSystem::isProtected(p), isProtected);
    // Rows that are not protected stop here: home/sub reached through the link is real, and
    // removing it would empty the test's home.
    if (!isProtected)
        return;
    QCOMPARE(RemoteFileSystem::remove(p), Result::Protected);
    QCOMPARE(RemoteFileSystem::rename(p, links + "/moved"), Result::Protected);
    QVERIFY(QFileInfo(home + "/keep.txt").isFile());
    QVERIFY(QFileInfo(home + "/sub/inner.txt").isFile());
    QVERIFY(!QFileInfo::exists(links + "/moved"));
}

void TestRemoteFileSystem::upOverWhatIsNoFolderNamesNothing_data() {
    // Under a folder of the test ($): "a/t" a folder holding the file "f.txt",
    // "nowhere" a link to a missing name, "file" a link to "a/t/f.txt".
    QTest::addColumn<QString>("named");
    QTest::addColumn<QString>("canonical");  // "" no canonical form
    QTest::newRow("a file, up") << "$/a/t/f.txt/.."
                                << "";
    QTest::newRow("a missing name, up") << "$/a/no-such/.."
                                        << "";
    QTest::newRow("a missing name, up, on") << "$/no-such/../a"
                                            << "";
    QTest::newRow("a file, up twice") << "$/a/t/f.txt/../.."
                                      << "";
    QTest::newRow("below a file, up") << "$/a/t/f.txt/x/.."
                                      << "";
    QTest::newRow("a link to nowhere, up") << "$/nowhere/.."
                                           << "";
    QTest::newRow("a link to a file, up") << "$/file/.."
                                          << "";
    QTest::newRow("a file, a dot") << "$/a/t/f.txt/."
                                   << "";
    QTest::newRow("a link to a file, a dot") << "$/file/."
                                             << "";
    QTest::newRow("a link to nowhere, a dot") << "$/nowhere/."
                                              << "";
    QTest::newRow("a missing name, a dot") << "$/no-such/."
                                           << "";
    QTest::newRow("control: a folder, up") << "$/a/t/.."
                                           << "$/a";
    QTest::newRow("control: folders, up twice") << "$/a/t/../../a/t/f.txt"
                                                << "$/a/t/f.txt";
    QTest::newRow("control: a link to a folder, up") << "$/l/.."
                                                     << "$/a";
}

void TestRemoteFileSystem::upOverWhatIsNoFolderNamesNothing() {
    QFETCH(QString, named);
    QFETCH(QString, canonical);
    QTemporaryDir dir;
    const QString d = QFileInfo(dir.path()).canonicalFilePath();
    QVERIFY(QDir(d).mkpath("a/t"));
    writeFile(d + "/a/t/f.txt", 3);
    QVERIFY(QFile::link(d + "/no-such", d + "/nowhere"));
    QVERIFY(QFile::link("a/t/f.txt", d + "/file"));
    QVERIFY(QFile::link("a/t", d + "/l"));
    named.replace("$", d);
    canonical.replace("$", d);
    // Both link modes must agree, since a name that does not resolve to a folder cannot be climbed
    // out of in either mode.
    for (const auto links : {Links::KeepLast, Links::FollowAll})
        QCOMPARE(canonicalOf(named, links), canonical);
    // What has no canonical form is neither removed, renamed nor listed.
    if (!canonical.isEmpty())
        return;
    QCOMPARE(RemoteFileSystem::remove(named), Result::Failed);
    QCOMPARE(RemoteFileSystem::rename(named, d + "/moved"), Result::Failed);
    QCOMPARE(RemoteFileSystem::makeFolder(named), Result::Failed);
    QVERIFY(RemoteFileSystem::list(named).isEmpty());
    QVERIFY(QFileInfo(d + "/a/t/f.txt").isFile());
    QVERIFY(!QFileInfo::exists(d + "/moved"));
    // no-such staying absent shows makeFolder did not create the missing name that "nowhere"
    // points at.
    QVERIFY(!QFileInfo::exists(d + "/no-such"));
}

void TestRemoteFileSystem::longPathsAndNamesAreRefused_data() {
    // What follows the folder of the test ("$/"): a name, or names of 200
    // bytes up to a path of `bytes` in all.
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("bytes");
    QTest::addColumn<bool>("kept");
    QTest::newRow("a name of NAME_MAX") << QString(NAME_MAX, 'n') << 0 << true;
    QTest::newRow("a name over NAME_MAX") << QString(NAME_MAX + 1, 'n') << 0 << false;
    // Two bytes each: counted in bytes, as the system counts.
    QTest::newRow("a name of NAME_MAX - 1 bytes in letters of two")
        << QString(NAME_MAX / 2, QChar(0xe9)) << 0 << true;
    QTest::newRow("a name over NAME_MAX bytes in letters of two")
        << QString(NAME_MAX / 2 + 1, QChar(0xe9)) << 0 << false;
    // PATH_MAX counts the terminating NUL, so PATH_MAX - 1 bytes is the longest path accepted and
    // PATH_MAX itself is refused.
    QTest::newRow("a path of PATH_MAX - 1") << QString() << PATH_MAX - 1 << true;
    QTest::newRow("a path of PATH_MAX") << QString() << PATH_MAX << false;
    QTest::newRow("a path of 64 KiB") << QString() << 64 * 1024 << false;
}

void TestRemoteFileSystem::longPathsAndNamesAreRefused() {
    QFETCH(QString, name);
    QFETCH(int, bytes);
    QFETCH(bool, kept);
    QTemporaryDir dir;
    const QString d = QFileInfo(dir.path()).canonicalFilePath();
    QString path = name.isEmpty() ? d : d + "/" + name;
    // Each round adds "/" and a name. While more than NAME_MAX bytes are left, the name has 200
    // letters (201 bytes). Otherwise it has left - 1 letters, so the slash takes the last byte:
    // with 100 left, "/" plus 99 letters ends exactly on `bytes`.
    while (QFile::encodeName(path).size() < bytes) {
        const int left = bytes - int(QFile::encodeName(path).size());
        path += "/" + QString(left > NAME_MAX ? 200 : left - 1, 'n');
    }
    if (bytes > 0)
        QCOMPARE(QFile::encodeName(path).size(), bytes);
    // The canonical form is compared only for the single-name rows, where the expected path is the
    // name as built.
    if (bytes == 0)
        QCOMPARE(canonicalOf(path, Links::KeepLast), kept ? path : QString());
    // Made name by name, or refused before anything is made.
    QCOMPARE(RemoteFileSystem::makeFolder(path), kept ? Result::Done : Result::Failed);
    QCOMPARE(QFileInfo(path).isDir(), kept);
    if (!kept)
        QVERIFY(QDir(d).isEmpty());
}

void TestRemoteFileSystem::renameReplacesNothing_data() {
    // Under a folder of the test: "src.txt" to be renamed onto `onto`;
    // "nowhere" a link to "away/target" (missing), "file" a link to "kept.txt".
    QTest::addColumn<QString>("onto");
    QTest::addColumn<bool>("renamed");
    QTest::newRow("a link to nowhere") << "nowhere" << false;
    QTest::newRow("a link to a file") << "file" << false;
    QTest::newRow("a file") << "kept.txt" << false;
    QTest::newRow("control: a free name") << "free.txt" << true;
}

void TestRemoteFileSystem::renameReplacesNothing() {
    QFETCH(QString, onto);
    QFETCH(bool, renamed);
    QTemporaryDir dir;
    const QString d = dir.path();
    writeFile(d + "/src.txt", 3);
    writeFile(d + "/kept.txt", 5);
    QVERIFY(QDir(d).mkpath("away"));
    QVERIFY(QFile::link(d + "/away/target", d + "/nowhere"));
    QVERIFY(QFile::link(d + "/kept.txt", d + "/file"));
    QCOMPARE(RemoteFileSystem::rename(d + "/src.txt", d + "/" + onto),
             renamed ? Result::Done : Result::Failed);
    QCOMPARE(QFileInfo(d + "/src.txt").isFile(), !renamed);
    // A refused rename leaves onto as it was. The dangling nowhere reads as size 0, file follows
    // to kept.txt at 5 bytes, and a free name now holds the 3 bytes of src.txt.
    QCOMPARE(QFileInfo(d + "/" + onto).size(), renamed ? 3 : onto == "nowhere" ? 0 : 5);
    // Nothing written through a link, and the links still links.
    QVERIFY(!QFileInfo::exists(d + "/away/target"));
    QCOMPARE(QFileInfo(d + "/kept.txt").size(), 5);
    // The links must still point where they did, so the rename neither replaced nor followed them.
    QCOMPARE(QFileInfo(d + "/nowhere").symLinkTarget(), d + "/away/target");
    QCOMPARE(QFileInfo(d + "/file").symLinkTarget(), d + "/kept.txt");
}

void TestRemoteFileSystem::sizeIsReliable_data() {
    QTest::addColumn<QString>("path");  // "$" a folder of the test
    QTest::addColumn<bool>("reliable");
    // Files under /proc report a size of 0 while reading yields content, so the size the file
    // system gives is not the size that would be sent.
    QTest::newRow("/proc/self/status") << "/proc/self/status" << false;
    QTest::newRow("control: an empty file") << "$/empty" << true;
    QTest::newRow("control: a file") << "$/full" << true;
}

void TestRemoteFileSystem::sizeIsReliable() {
    QFETCH(QString, path);
    QFETCH(bool, reliable);
    QTemporaryDir dir;
    writeFile(dir.path() + "/empty", 0);
    writeFile(dir.path() + "/full", 7);
    path.replace("$", dir.path());
    // belied starts as the opposite of the expected answer, so the comparison passes only if
    // fileToSend sets it.
    bool belied = !reliable;
    QString resolved;
    // Every row, the belied /proc file included, must still give a valid file to send; only the
    // flag differs.
    QVERIFY(RemoteFileSystem::fileToSend(path, &belied, &resolved).valid());
    QCOMPARE(!belied, reliable);
}

VEXORA_TEST_MAIN(TestRemoteFileSystem)
#include "tst_RemoteFileSystem.moc"
