// Peer-named paths act only on what they name: an agent process serves file
// requests of a bare controller on a real tree, and a digest of the tree is
// taken before and after each request. Names with backslashes, "." and ".."
// after what is no folder, renames onto another file system, NULs in path
// fields, a folder swapped for a link while it is removed or a file while it
// is sent, and names that are not UTF-8. Each case has a control whose plain
// spelling does what it names. Removals run in an agent whose file system is
// read-only outside its home.
#include "core/transfer/PartialFileJournal.h"
#include "tests/session/fixtures/BrowserSession.h"
#include "tests/session/fixtures/FileAgent.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vexora;
using namespace vexora::test;

namespace {

constexpr int kWaitMs = FileAgent::kWaitMs;
const QString kCallId = QStringLiteral("1700000006101");

// `tree` without the entries at or under each of `paths`.
QStringList without(QStringList tree, const QStringList& paths) {
    tree.removeIf([&](const QString& entry) {
        const QString rel = entry.left(entry.indexOf(QLatin1Char(':')));
        for (const QString& p : paths) {
            if (rel == p || rel.startsWith(p + QLatin1Char('/')))
                return true;
        }
        return false;
    });
    return tree;
}

// String values (and strings in arrays) with "$" for `dir` and "~" for `home`.
QJsonObject placed(const QJsonObject& fields, const QString& dir, const QString& home) {
    const auto place = [&](QString s) { return s.replace("$", dir).replace("~", home); };
    QJsonObject out;
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        if (it->isString()) {
            out.insert(it.key(), place(it->toString()));
        } else if (it->isArray()) {
            QJsonArray a;
            for (const QJsonValue& v : it->toArray())
                a.append(place(v.toString()));
            out.insert(it.key(), a);
        } else {
            out.insert(it.key(), *it);
        }
    }
    return out;
}

QByteArray journal(const QString& home) {
    QFile f(home + "/.config/VexoraNetBar/partial-files");
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

class TestSessionPeerPaths : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void backslashNameIsTakenAsWritten_data();
    void backslashNameIsTakenAsWritten();
    void dotAfterWhatIsNoFolderNamesNothing_data();
    void dotAfterWhatIsNoFolderNamesNothing();
    void renameAcrossFileSystemsLosesNothing_data();
    void renameAcrossFileSystemsLosesNothing();
    void nulInAPathFieldMakesNothing_data();
    void nulInAPathFieldMakesNothing();
    void removalNeverFollowsAFolderSwappedForALink();
    void downloadSendsTheFileThatWasChecked();
    void nameThatIsNotUtf8IsCounted();

private:
    // The columns of a request table: the request, and what it takes away and makes.
    static void requestColumns();
    // Sends the row's request to the agent and returns once it is served (a
    // listing asked after it comes back: requests are served in order).
    void send(SignalPeer& f, const QString& dir, const QString& home);
    // The row's request changed exactly what the row says, from `before` to `after`.
    void compareTrees(const QStringList& before, const QStringList& after);
    // A receipt of `data` named `name` into `folder`, served.
    void upload(SignalPeer& f, const QString& name, const QString& folder, const QByteArray& data);

    HubTestEnv env_;
    FileAgent agent_{env_};
    QJsonObject lastListing_;
};

void TestSessionPeerPaths::initTestCase() {
    QString error;
    QVERIFY2(env_.start(&error), qPrintable(error));
}

void TestSessionPeerPaths::cleanup() {
    agent_.stop();
}

void TestSessionPeerPaths::requestColumns() {
    QTest::addColumn<QString>("type");
    QTest::addColumn<QJsonObject>("fields");  // "$" the test's folder, "~" the agent's home
    QTest::addColumn<QStringList>("gone");    // paths from the digest's root
    QTest::addColumn<QStringList>("made");
}

void TestSessionPeerPaths::send(SignalPeer& f, const QString& dir, const QString& home) {
    QFETCH(QString, type);
    QFETCH(QJsonObject, fields);
    QJsonObject request = placed(fields, dir, home);
    request.insert("to", agent_.id());
    request.insert("call_id", kCallId);
    f.clear();
    if (type == "upload") {
        const QString name = request.value("name").toString();
        upload(f, name, request.value("dest_dir").toString(), "uploaded");
    } else {
        f.send(type, request);
    }
    f.send("fs_list", {{"to", agent_.id()}, {"call_id", kCallId}, {"path", dir}});
    lastListing_ = f.waitFor("fs_list_resp", {}, kWaitMs);
    QVERIFY(!lastListing_.isEmpty());
}

void TestSessionPeerPaths::upload(SignalPeer& f, const QString& name, const QString& folder,
                                  const QByteArray& data) {
    const QJsonObject to{{"to", agent_.id()}, {"call_id", kCallId}, {"xfer_id", 61}};
    QJsonObject start = to, chunk = to, done = to;
    start.insert("name", name);
    start.insert("size", data.size());
    start.insert("dest_dir", folder);
    start.insert("p2p", false);
    chunk.insert("offset", 0);
    chunk.insert("data_b64", QString::fromLatin1(data.toBase64()));
    done.insert("ok", true);
    done.insert("sent", data.size());
    f.send("file_xfer_start", start);
    f.send("file_xfer_chunk", chunk);
    f.send("file_xfer_done", done);
}

void TestSessionPeerPaths::compareTrees(const QStringList& before, const QStringList& after) {
    QFETCH(QStringList, gone);
    QFETCH(QStringList, made);
    QCOMPARE(without(after, made), without(before, gone));
    for (const QString& p : gone)
        QVERIFY2(without(after, {p}) == after, qPrintable(p));
    for (const QString& p : made)
        QVERIFY2(without(after, {p}) != after, qPrintable(p));
    // A refused request changes nothing at all.
    QCOMPARE(before != after, !gone.isEmpty() || !made.isEmpty());
}

void TestSessionPeerPaths::backslashNameIsTakenAsWritten_data() {
    // In "$": a folder "sub" and a file "sub\..", a file "bs\..", the files
    // "a/b.txt" (5 bytes) and "a\b.txt" (9 bytes), and "a/c.txt".
    requestColumns();
    QTest::addColumn<QString>("sent");  // a download: the name that it announces
    QTest::newRow("upload up\\..") << "upload" << QJsonObject{{"name", "up\\.."}, {"dest_dir", "$"}}
                                   << QStringList() << QStringList{"/up\\.."} << "";
    QTest::newRow("delete sub\\..")
        << "fs_delete" << QJsonObject{{"paths", QJsonArray{"$/sub\\.."}}} << QStringList{"/sub\\.."}
        << QStringList() << "";
    QTest::newRow("rename bs\\..")
        << "fs_rename" << QJsonObject{{"old_path", "$/bs\\.."}, {"new_path", "$/moved"}}
        << QStringList{"/bs\\.."} << QStringList{"/moved"} << "";
    QTest::newRow("delete a\\b.txt")
        << "fs_delete" << QJsonObject{{"paths", QJsonArray{"$/a\\b.txt"}}}
        << QStringList{"/a\\b.txt"} << QStringList() << "";
    QTest::newRow("get a\\b.txt") << "fs_get" << QJsonObject{{"src_path", "$/a\\b.txt"}}
                                  << QStringList() << QStringList() << "a\\b.txt:9";
    QTest::newRow("control: delete a/b.txt")
        << "fs_delete" << QJsonObject{{"paths", QJsonArray{"$/a/b.txt"}}} << QStringList{"/a/b.txt"}
        << QStringList() << "";
    QTest::newRow("control: delete sub")
        << "fs_delete" << QJsonObject{{"paths", QJsonArray{"$/sub"}}} << QStringList{"/sub"}
        << QStringList() << "";
    QTest::newRow("control: get a/b.txt") << "fs_get" << QJsonObject{{"src_path", "$/a/b.txt"}}
                                          << QStringList() << QStringList() << "b.txt:5";
    // What names nothing as written is read with backslashes as slashes.
    QTest::newRow("control: delete a\\c.txt, which is a/c.txt")
        << "fs_delete" << QJsonObject{{"paths", QJsonArray{"$\\a\\c.txt"}}}
        << QStringList{"/a/c.txt"} << QStringList() << "";
}

void TestSessionPeerPaths::backslashNameIsTakenAsWritten() {
    QFETCH(QString, sent);
    QVERIFY(agent_.start(true));
    const QString dir = agent_.home() + "/dir";
    QVERIFY(QDir(dir).mkpath("sub") && QDir(dir).mkpath("a"));
    QVERIFY(writeFileData(dir + "/sub/in.txt", "in"));
    QVERIFY(writeFileData(dir + "/bs\\..", "bs"));
    QVERIFY(writeFileData(dir + "/a/b.txt", "slash"));
    QVERIFY(writeFileData(dir + "/a\\b.txt", "backslash"));
    QVERIFY(writeFileData(dir + "/a/c.txt", "c"));
    std::unique_ptr<SignalPeer> f = agent_.caller(kCallId);
    QVERIFY(f);
    // The name of the finding, made by an upload as a peer would make it.
    upload(*f, "sub\\..", dir, "uploaded");
    QVERIFY(agent_.process().waitFor([&] { return agent_.logCount("接收完成") > 0; }, kWaitMs));
    QVERIFY(QFileInfo(dir + "/sub\\..").isFile());
    const QStringList before = fileTree(dir);
    send(*f, dir, agent_.home());
    compareTrees(before, fileTree(dir));
    // Whatever the listing shows is there under that name.
    QStringList names;
    for (const QJsonValue& v : lastListing_.value("entries").toArray())
        names << v.toObject().value("name").toString();
    names.sort();
    QCOMPARE(names, QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                                        QDir::Name));
    if (!sent.isEmpty()) {
        const QJsonObject start = f->waitFor("file_xfer_start", {}, kWaitMs);
        QCOMPARE(
            start.value("name").toString() + ":" + QString::number(start.value("size").toInteger()),
            sent);
    }
}

void TestSessionPeerPaths::dotAfterWhatIsNoFolderNamesNothing_data() {
    // In "$" (home/dir): "sub/in.txt", "mine.txt", and links "flink" to
    // "~/outside/precious.txt", "dangling" to "~/outside/created.txt" (missing)
    // and "dlink" to the folder "~/outside/pdir". The digest is of all home.
    requestColumns();
    QTest::newRow("delete flink/.")
        << "fs_delete" << QJsonObject{{"paths", QJsonArray{"$/flink/."}}} << QStringList()
        << QStringList();
    QTest::newRow("rename flink/.")
        << "fs_rename" << QJsonObject{{"old_path", "$/flink/."}, {"new_path", "$/m.txt"}}
        << QStringList() << QStringList();
    QTest::newRow("rename onto dangling/.")
        << "fs_rename" << QJsonObject{{"old_path", "$/mine.txt"}, {"new_path", "$/dangling/."}}
        << QStringList() << QStringList();
    QTest::newRow("mkdir dangling/.")
        << "fs_mkdir" << QJsonObject{{"path", "$/dangling/."}} << QStringList() << QStringList();
    QTest::newRow("mkdir dangling")
        << "fs_mkdir" << QJsonObject{{"path", "$/dangling"}} << QStringList() << QStringList();
    QTest::newRow("delete sub/..") << "fs_delete" << QJsonObject{{"paths", QJsonArray{"$/sub/.."}}}
                                   << QStringList() << QStringList();
    QTest::newRow("delete dlink/.")
        << "fs_delete" << QJsonObject{{"paths", QJsonArray{"$/dlink/."}}} << QStringList()
        << QStringList();
    QTest::newRow("rename sub/.") << "fs_rename"
                                  << QJsonObject{{"old_path", "$/sub/."}, {"new_path", "$/s2"}}
                                  << QStringList() << QStringList();
    QTest::newRow("control: delete flink")
        << "fs_delete" << QJsonObject{{"paths", QJsonArray{"$/flink"}}} << QStringList{"/dir/flink"}
        << QStringList();
    QTest::newRow("control: rename mine.txt")
        << "fs_rename" << QJsonObject{{"old_path", "$/mine.txt"}, {"new_path", "$/m.txt"}}
        << QStringList{"/dir/mine.txt"} << QStringList{"/dir/m.txt"};
    QTest::newRow("control: mkdir sub/./new") << "fs_mkdir" << QJsonObject{{"path", "$/sub/./new"}}
                                              << QStringList() << QStringList{"/dir/sub/new"};
    QTest::newRow("control: delete sub")
        << "fs_delete" << QJsonObject{{"paths", QJsonArray{"$/sub"}}} << QStringList{"/dir/sub"}
        << QStringList();
    QTest::newRow("control: delete dlink")
        << "fs_delete" << QJsonObject{{"paths", QJsonArray{"$/dlink"}}} << QStringList{"/dir/dlink"}
        << QStringList();
}

void TestSessionPeerPaths::dotAfterWhatIsNoFolderNamesNothing() {
    QVERIFY(agent_.start(true));
    const QString home = agent_.home();
    const QString dir = home + "/dir";
    QVERIFY(QDir(dir).mkpath("sub") && QDir(home).mkpath("outside/pdir"));
    QVERIFY(writeFileData(dir + "/sub/in.txt", "in"));
    QVERIFY(writeFileData(dir + "/mine.txt", "mine"));
    QVERIFY(writeFileData(home + "/outside/precious.txt", "precious"));
    QVERIFY(writeFileData(home + "/outside/pdir/p.txt", "p"));
    QVERIFY(QFile::link(home + "/outside/precious.txt", dir + "/flink"));
    QVERIFY(QFile::link(home + "/outside/created.txt", dir + "/dangling"));
    QVERIFY(QFile::link(home + "/outside/pdir", dir + "/dlink"));
    std::unique_ptr<SignalPeer> f = agent_.caller(kCallId);
    QVERIFY(f);
    const QStringList before = fileTree(home);
    send(*f, dir, home);
    compareTrees(before, fileTree(home));
}

void TestSessionPeerPaths::renameAcrossFileSystemsLosesNothing_data() {
    // "~" the agent's home, "$" a folder on another file system (memory);
    // "~/big.bin" and "~/folder/f.txt", "$/a.bin".
    requestColumns();
    QTest::newRow("a file") << "fs_rename"
                            << QJsonObject{{"old_path", "~/big.bin"}, {"new_path", "$/big.bin"}}
                            << QStringList() << QStringList();
    QTest::newRow("a folder") << "fs_rename"
                              << QJsonObject{{"old_path", "~/folder"}, {"new_path", "$/folder"}}
                              << QStringList() << QStringList();
    QTest::newRow("control: on the same file system")
        << "fs_rename" << QJsonObject{{"old_path", "$/a.bin"}, {"new_path", "$/b.bin"}}
        << QStringList{"/a.bin"} << QStringList{"/b.bin"};
}

void TestSessionPeerPaths::renameAcrossFileSystemsLosesNothing() {
    QTemporaryDir other(QStringLiteral("/dev/shm/vexora-rename-XXXXXX"));
    struct stat a, b;
    if (!other.isValid() || ::stat("/dev/shm", &a) != 0 ||
        ::stat(QFile::encodeName(QDir::tempPath()).constData(), &b) != 0 || a.st_dev == b.st_dev)
        QSKIP("needs /dev/shm on a file system other than the temporary folder's");
    QVERIFY(agent_.start());
    const QString home = agent_.home();
    QVERIFY(writePatternFile(home + "/big.bin", 76 * 1024));
    QVERIFY(QDir(home).mkpath("folder"));
    QVERIFY(writeFileData(home + "/folder/f.txt", "f"));
    QVERIFY(writePatternFile(other.path() + "/a.bin", 1000));
    std::unique_ptr<SignalPeer> f = agent_.caller(kCallId);
    QVERIFY(f);
    const QStringList homeBefore = fileTree(home);
    const QStringList before = fileTree(other.path());
    send(*f, other.path(), home);
    compareTrees(before, fileTree(other.path()));
    QCOMPARE(fileTree(home), homeBefore);
    const bool control = QString::fromLatin1(QTest::currentDataTag()).startsWith("control");
    QCOMPARE(agent_.logCount("拒绝跨文件系统移动"), control ? 0 : 1);
}

void TestSessionPeerPaths::nulInAPathFieldMakesNothing_data() {
    // In "$": "f.txt". An upload sends 8 bytes.
    const QString nul(QChar(0));
    const QString lone(QChar(0xdc80));
    requestColumns();
    QTest::newRow("upload, dest_dir")
        << "upload" << QJsonObject{{"name", "n.txt"}, {"dest_dir", "$/nd/t" + nul + "ppp"}}
        << QStringList() << QStringList();
    QTest::newRow("upload, dest_dir, a lone surrogate")
        << "upload" << QJsonObject{{"name", "n.txt"}, {"dest_dir", "$/nd/t" + lone}}
        << QStringList() << QStringList();
    QTest::newRow("upload, name") << "upload"
                                  << QJsonObject{{"name", "n" + nul + ".txt"}, {"dest_dir", "$"}}
                                  << QStringList() << QStringList();
    QTest::newRow("mkdir") << "fs_mkdir" << QJsonObject{{"path", "$/nd/t" + nul + "ppp"}}
                           << QStringList() << QStringList();
    QTest::newRow("delete") << "fs_delete"
                            << QJsonObject{{"paths", QJsonArray{"$/f.txt" + nul + "/.."}}}
                            << QStringList() << QStringList();
    QTest::newRow("rename, old_path")
        << "fs_rename" << QJsonObject{{"old_path", "$/f.txt" + nul + "x"}, {"new_path", "$/g.txt"}}
        << QStringList() << QStringList();
    QTest::newRow("rename, new_path")
        << "fs_rename" << QJsonObject{{"old_path", "$/f.txt"}, {"new_path", "$/nd/g.txt" + nul}}
        << QStringList() << QStringList();
    QTest::newRow("get") << "fs_get" << QJsonObject{{"src_path", "$/f.txt" + nul + "x"}}
                         << QStringList() << QStringList();
    QTest::newRow("control: upload")
        << "upload" << QJsonObject{{"name", "n.txt"}, {"dest_dir", "$/nd/t"}} << QStringList()
        << QStringList{"/nd"};
    QTest::newRow("control: mkdir")
        << "fs_mkdir" << QJsonObject{{"path", "$/nd/t"}} << QStringList() << QStringList{"/nd"};
    QTest::newRow("control: rename")
        << "fs_rename" << QJsonObject{{"old_path", "$/f.txt"}, {"new_path", "$/g.txt"}}
        << QStringList{"/f.txt"} << QStringList{"/g.txt"};
}

void TestSessionPeerPaths::nulInAPathFieldMakesNothing() {
    QFETCH(QString, type);
    QVERIFY(agent_.start());
    const QString dir = agent_.home() + "/dir";
    QVERIFY(QDir(dir).mkpath("."));
    QVERIFY(writeFileData(dir + "/f.txt", "f"));
    std::unique_ptr<SignalPeer> f = agent_.caller(kCallId);
    QVERIFY(f);
    const QStringList before = fileTree(dir);
    const QByteArray journalBefore = journal(agent_.home());
    send(*f, dir, agent_.home());
    compareTrees(before, fileTree(dir));
    // The journal of partial files keeps no line that it cannot take back.
    QCOMPARE(journal(agent_.home()), journalBefore);
    const bool control = QString::fromLatin1(QTest::currentDataTag()).startsWith("control");
    if (type == "upload") {
        QCOMPARE(agent_.logCount("接收完成"), control ? 1 : 0);
        if (!control)
            QVERIFY(!f->waitFor("file_xfer_ack", {}, kWaitMs).value("ok").toBool(true));
    } else if (type == "fs_get") {
        QVERIFY(f->receivedOf("file_xfer_start").isEmpty());
    }
}

void TestSessionPeerPaths::removalNeverFollowsAFolderSwappedForALink() {
    QVERIFY(agent_.start(true));
    const QString home = agent_.home();
    QVERIFY(QDir(home).mkpath("outside/pdir"));
    for (int i = 0; i < 300; ++i)
        QVERIFY(writeFileData(home + QString("/outside/pdir/%1.txt").arg(i), "outside"));
    const QStringList outside = fileTree(home + "/outside");
    std::unique_ptr<SignalPeer> f = agent_.caller(kCallId);
    QVERIFY(f);
    int swapped = 0;
    // Run 0 is the control: no swapping, and the folder goes whole.
    for (int run = 0; run <= 20; ++run) {
        const QString dir = home + QString("/dir/%1").arg(run);
        QVERIFY(QDir(dir).mkpath("victim/deeper"));
        for (int i = 0; i < 40; ++i)
            QVERIFY(writeFileData(dir + QString("/victim/deeper/%1.txt").arg(i), "victim"));
        QVERIFY(QFile::link(home + "/outside/pdir", dir + "/swap"));
        const int at = ::open(QFile::encodeName(dir).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        QVERIFY(at >= 0);
        // A local process of the café user: "victim" turns into a link to
        // "outside/pdir" and back, as fast as it can, while the delete runs.
        std::atomic<bool> stop{false};
        std::atomic<int> swaps{0};
        std::thread swapper([&] {
            while (run > 0 && !stop.load()) {
                if (::renameat2(at, "victim", at, "swap", RENAME_EXCHANGE) == 0)
                    ++swaps;
            }
        });
        // The swapping is under way before the delete is asked for.
        QVERIFY(run == 0 || QTest::qWaitFor([&] { return swaps.load() > 0; }, kWaitMs));
        const int told = agent_.logCount("远端 delete");
        f->send(
            "fs_delete",
            {{"to", agent_.id()}, {"call_id", kCallId}, {"paths", QJsonArray{dir + "/victim"}}});
        const bool served = agent_.process().waitFor(
            [&] { return agent_.logCount("远端 delete") > told; }, kWaitMs);
        stop = true;
        swapper.join();
        ::close(at);
        swapped += swaps.load() > 1;
        QVERIFY(served);
        QVERIFY2(fileTree(home + "/outside") == outside, qPrintable(QString("run %1").arg(run)));
        if (run == 0)
            QCOMPARE(fileTree(dir), QStringList{"/swap:->" + home + "/outside/pdir"});
    }
    // The swapping went on while the deletes ran, not only before them.
    QVERIFY2(swapped > 0, qPrintable(QString::number(swapped)));
}

void TestSessionPeerPaths::downloadSendsTheFileThatWasChecked() {
    QVERIFY(agent_.start(true));
    const QString home = agent_.home();
    const QString dir = home + "/dir";
    QVERIFY(QDir(home).mkpath("dir") && QDir(home).mkpath("outside"));
    const QByteArray plain(1000, 'p');
    QVERIFY(writeFileData(dir + "/f.txt", plain));
    // A file that no request may fetch: its path has no text form, so a link
    // to it names nothing that the agent sends. Its size tells it apart.
    const QByteArray secret = QFile::encodeName(home) + "/outside/secret-\xff.txt";
    const int fd = ::open(secret.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    QVERIFY(fd >= 0);
    QCOMPARE(::write(fd, "SECRET!", 7), ssize_t(7));
    ::close(fd);
    QCOMPARE(::symlink(secret.constData(), QFile::encodeName(dir + "/swap").constData()), 0);
    std::unique_ptr<SignalPeer> f = agent_.caller(kCallId);
    QVERIFY(f);
    const QString refused = QStringLiteral("⚠ fs_get: 文件不存在");
    // Asks for `name` in the folder: the announced size of what is sent, or
    // -1 when the request is refused. A started transfer is ended at once.
    const auto get = [&](const QString& name) -> qint64 {
        f->clear();
        const int told = agent_.logCount(refused);
        f->send("fs_get", {{"to", agent_.id()},
                           {"call_id", kCallId},
                           {"src_path", dir + "/" + name},
                           {"dest_dir", "/tmp"}});
        if (!agent_.process().waitFor(
                [&] {
                    return !f->receivedOf("file_xfer_start").isEmpty() ||
                           agent_.logCount(refused) > told;
                },
                kWaitMs))
            return -2;
        const QList<QJsonObject> started = f->receivedOf("file_xfer_start");
        if (started.isEmpty())
            return -1;
        return started.first().value("size").toInteger();
    };
    const auto end = [&] {
        const QJsonObject start = f->receivedOf("file_xfer_start").first();
        f->send("file_xfer_ack", {{"to", agent_.id()},
                                  {"call_id", kCallId},
                                  {"xfer_id", start.value("xfer_id")},
                                  {"ok", false}});
    };
    // Controls: the plain file arrives whole (through the relay, once the
    // direct path that this peer never answers has timed out), and the link
    // named as it is sends nothing.
    QCOMPARE(get("f.txt"), qint64(plain.size()));
    QVERIFY(!f->waitFor("file_xfer_done", {}, kWaitMs).isEmpty());
    QByteArray arrived;
    for (const QJsonObject& chunk : f->receivedOf("file_xfer_chunk")) {
        QCOMPARE(chunk.value("offset").toInteger(), qint64(arrived.size()));
        arrived += QByteArray::fromBase64(chunk.value("data_b64").toString().toLatin1());
    }
    QCOMPARE(arrived, plain);
    QCOMPARE(get("swap"), qint64(-1));
    // A local process swaps "f.txt" with the link as fast as it can: the
    // sender reads the file that was checked, or the request is refused.
    const int at = ::open(QFile::encodeName(dir).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    QVERIFY(at >= 0);
    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
        while (!stop.load()) {
            if (::renameat2(at, "f.txt", at, "swap", RENAME_EXCHANGE) == 0)
                ++swaps;
        }
    });
    QList<qint64> sizes;
    for (int run = 0; run < 30; ++run) {
        const int before = swaps.load();
        sizes << get("f.txt");
        if (sizes.last() >= 0)
            end();
        if (swaps.load() == before)
            sizes.last() = -3;  // no swap during this request: it proves nothing
    }
    stop = true;
    swapper.join();
    ::close(at);
    QStringList shown;
    for (qint64 size : sizes)
        shown << QString::number(size);
    QVERIFY2(!sizes.contains(7) && !sizes.contains(-2), qPrintable(shown.join(' ')));
    QVERIFY2(sizes.count(-3) < sizes.size(), qPrintable(shown.join(' ')));
}

void TestSessionPeerPaths::nameThatIsNotUtf8IsCounted() {
    QVERIFY(agent_.start(true));
    const QString dir = agent_.home() + "/dir";
    QVERIFY(QDir(dir).mkpath("plain"));
    QVERIFY(writeFileData(dir + "/ok.txt", "ok"));
    QVERIFY(writeFileData(dir + QString::fromUtf8("/好.txt"), "hao"));
    const QByteArray bad = QFile::encodeName(dir) + "/bad-\xff.txt";
    const int fd = ::open(bad.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    QVERIFY(fd >= 0);
    ::close(fd);
    std::unique_ptr<SignalPeer> f = agent_.caller(kCallId);
    QVERIFY(f);
    const QStringList before = fileTree(dir);
    const auto listing = [&](const QString& path) {
        f->clear();
        f->send("fs_list", {{"to", agent_.id()}, {"call_id", kCallId}, {"path", path}});
        return f->waitFor("fs_list_resp", {}, kWaitMs);
    };
    const QJsonObject shown = listing(dir);
    QStringList names;
    for (const QJsonValue& v : shown.value("entries").toArray())
        names << v.toObject().value("name").toString();
    QVERIFY2(names == (QStringList{"plain", "ok.txt", QString::fromUtf8("好.txt")}),
             qPrintable(names.join('|')));
    QCOMPARE(shown.value("unlisted").toInt(), 1);
    QCOMPARE(agent_.logCount("未列出"), 1);
    // Control: a folder whose names are all UTF-8 says nothing of the kind.
    QVERIFY(!listing(dir + "/plain").contains("unlisted"));
    QCOMPARE(fileTree(dir), before);
    // What is listed is reached by its listed path.
    f->send("fs_delete", {{"to", agent_.id()},
                          {"call_id", kCallId},
                          {"paths", QJsonArray{dir + "/" + names.last()}}});
    listing(dir);
    QVERIFY(!QFileInfo::exists(dir + QString::fromUtf8("/好.txt")));
    QCOMPARE(::access(bad.constData(), F_OK), 0);
}

VEXORA_TEST_GUI_MAIN(TestSessionPeerPaths)
#include "tst_SessionPeerPaths.moc"
