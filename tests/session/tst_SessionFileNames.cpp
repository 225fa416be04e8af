// Which file the agent puts under a name, through agent processes and the
// test server: an upload whose name another session takes while it runs, a
// journal of partial files that cannot be written, renames and uploads on a
// FUSE pass-through without a no-replace rename while another program keeps
// creating the name, and on one whose inode numbers are made up for each
// name; names that begin with U+FEFF beside the same name without it.
#include "core/transfer/FileReceiver.h"
#include "session/files/FolderNames.h"
#include "tests/session/fixtures/BrowserSession.h"
#include "tests/session/fixtures/FileAgent.h"
#include "tests/session/fixtures/HubTestEnv.h"
#include "tests/support/FeedReceiver.h"
#include "tests/support/FusePassThroughFixture.h"
#include "tests/support/NameRacer.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QDirIterator>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

using namespace vexora;
using namespace vexora::test;

namespace {

constexpr int kWaitMs = FileAgent::kWaitMs;
constexpr int kChunk = 64 * 1024;

QByteArray fileData(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

QStringList partialFiles(const QString& root) {
    QStringList out;
    QDirIterator it(root, {QStringLiteral(".vexora-part-*")}, QDir::Files | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        out << it.next();
    return out;
}

// An upload from a bare controller, chunk by chunk over signalling.
struct Upload {
    SignalPeer& peer;
    QString to;
    QString callId;
    qint64 xferId;
    QByteArray data;

    void start(const QString& name, const QString& folder) {
        peer.send("file_xfer_start", {{"to", to},
                                      {"call_id", callId},
                                      {"xfer_id", xferId},
                                      {"name", name},
                                      {"size", data.size()},
                                      {"dest_dir", folder},
                                      {"p2p", false}});
    }
    // The chunks from `from` up to `end` bytes.
    void send(qsizetype from, qsizetype end) {
        for (qsizetype at = from; at < end; at += kChunk)
            peer.send("file_xfer_chunk",
                      {{"to", to},
                       {"call_id", callId},
                       {"xfer_id", xferId},
                       {"offset", at},
                       {"data_b64", QString::fromLatin1(data.mid(at, kChunk).toBase64())}});
    }
    void done() {
        peer.send("file_xfer_done", {{"to", to},
                                     {"call_id", callId},
                                     {"xfer_id", xferId},
                                     {"ok", true},
                                     {"sent", data.size()}});
    }
    // The receiver's refusal ("ok" false) for this upload, if it came.
    bool refused(int ms) {
        return !peer.waitFor(
                        "file_xfer_ack",
                        [this](const QJsonObject& a) {
                            return a.value("xfer_id").toInteger() == xferId &&
                                   !a.value("ok").toBool(true);
                        },
                        ms)
                    .isEmpty();
    }
};

// Every entry of `dir` as "name=contents", the name as the system's bytes
// (in hex when it is not plain ASCII), in the order of that text.
QStringList entriesOf(const QString& dir) {
    const int fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    QList<QByteArray> names = fd >= 0 ? FolderNames::read(fd).value_or(QList<QByteArray>())
                                      : QList<QByteArray>{"<no folder>"};
    if (fd >= 0)
        ::close(fd);
    QStringList out;
    for (const QByteArray& name : names) {
        bool ascii = true;
        for (const char c : name)
            ascii &= c > 0x20 && c < 0x7F;
        const QByteArray bytes = QFile::encodeName(dir) + '/' + name;
        const int file = ::open(bytes.constData(), O_RDONLY | O_CLOEXEC);
        QByteArray data;
        char buf[256];
        for (ssize_t n; file >= 0 && (n = ::read(file, buf, sizeof buf)) > 0;)
            data.append(buf, int(n));
        if (file >= 0)
            ::close(file);
        out << QString::fromLatin1(ascii ? name : "0x" + name.toHex()) + '=' +
                   QString::fromLatin1(data);
    }
    out.sort();
    return out;
}

// Puts `data` under `name` (taken as UTF-8 as it stands) in `dir`.
bool putFile(const QString& dir, const QString& name, const QByteArray& data) {
    const QByteArray path = QFile::encodeName(dir) + '/' + name.toUtf8();
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    const bool ok = fd >= 0 && ::write(fd, data.constData(), size_t(data.size())) == data.size();
    if (fd >= 0)
        ::close(fd);
    return ok;
}

QString listedName(const QString& name) {
    return QString::fromLatin1(name.toUtf8().toHex().prepend("0x"));
}

QByteArray pattern(int size, char seed) {
    QByteArray out(size, '\0');
    for (int i = 0; i < size; ++i)
        out[i] = char(seed + i * 7 + i / 251);
    return out;
}

}  // namespace

class TestSessionFileNames : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void uploadNeverTakesANameTakenSince_data();
    void uploadNeverTakesANameTakenSince();
    void journalThatCannotBeWrittenRefusesTheUpload_data();
    void journalThatCannotBeWrittenRefusesTheUpload();
    void racingProgramKeepsItsFiles_data();
    void racingProgramKeepsItsFiles();
    void markedNameActsOnItsOwnFile_data();
    void markedNameActsOnItsOwnFile();
    void madeUpInodeNumbersKeepOneName_data();
    void madeUpInodeNumbersKeepOneName();

private:
    HubTestEnv env_;
    FileAgent agent_{env_};
};

void TestSessionFileNames::initTestCase() {
    QString error;
    QVERIFY2(env_.start(&error), qPrintable(error));
}

void TestSessionFileNames::cleanup() {
    agent_.stop();
}

void TestSessionFileNames::uploadNeverTakesANameTakenSince_data() {
    // Session A uploads 1 MiB as "d/up.bin"; when half is sent, session B
    // renames "x/precious.txt" to `renameTo` in "d".
    QTest::addColumn<bool>("takenAtStart");  // "d/up.bin" holds an old file at the start
    QTest::addColumn<QString>("renameTo");
    QTest::addColumn<bool>("uploaded");
    QTest::newRow("renamed onto the name while it was free") << false << "up.bin" << false;
    QTest::newRow("control: renamed onto another name") << false << "other.bin" << true;
    QTest::newRow("control: the name was taken at the start, the rename refused")
        << true << "up.bin" << true;
}

void TestSessionFileNames::uploadNeverTakesANameTakenSince() {
    QFETCH(bool, takenAtStart);
    QFETCH(QString, renameTo);
    QFETCH(bool, uploaded);
    QVERIFY(agent_.start());
    const QString home = agent_.home();
    QVERIFY(QDir(home).mkpath("d") && QDir(home).mkpath("x"));
    QVERIFY(writeFileData(home + "/x/precious.txt", "precious"));
    if (takenAtStart)
        QVERIFY(writeFileData(home + "/d/up.bin", "old"));
    std::unique_ptr<SignalPeer> a = agent_.caller("1700000006901");
    std::unique_ptr<SignalPeer> b = agent_.caller("1700000006902");
    QVERIFY(a && b);
    Upload up{*a, agent_.id(), "1700000006901", 6901, pattern(1 << 20, 'u')};
    up.start("up.bin", home + "/d");
    up.send(0, up.data.size() / 2);
    QVERIFY(agent_.process().waitFor([&] { return partialFiles(home).size() == 1; }, kWaitMs));

    const int renames = agent_.logCount("远端 rename");
    b->send("fs_rename", {{"to", agent_.id()},
                          {"call_id", "1700000006902"},
                          {"old_path", home + "/x/precious.txt"},
                          {"new_path", home + "/d/" + renameTo}});
    QVERIFY(agent_.process().waitFor([&] { return agent_.logCount("远端 rename") > renames; },
                                     kWaitMs));
    up.send(up.data.size() / 2, up.data.size());
    up.done();
    QVERIFY2(
        agent_.process().waitFor(
            [&] { return agent_.logCount(uploaded ? "📥 接收完成" : "📥 接收中断") == 1; }, kWaitMs),
        qPrintable(agent_.log()));

    // The precious file is whole under one name, the upload's data under its
    // own or nowhere, and no partial file is left.
    const bool renamed = !takenAtStart;
    QCOMPARE(QFileInfo::exists(home + "/x/precious.txt"), !renamed);
    QCOMPARE(fileData(renamed ? home + "/d/" + renameTo : home + "/x/precious.txt"),
             QByteArray("precious"));
    if (uploaded)
        QCOMPARE(fileData(home + "/d/up.bin"), up.data);
    QCOMPARE(partialFiles(home), QStringList());
    // The uploader hears that its file was not kept, and the agent's log says why.
    QCOMPARE(up.refused(uploaded ? 2000 : kWaitMs), !uploaded);
    QCOMPARE(agent_.logCount("未能放到"), uploaded ? 0 : 1);
}

void TestSessionFileNames::journalThatCannotBeWrittenRefusesTheUpload_data() {
    QTest::addColumn<bool>("blocked");  // a folder stands where the journal file should be
    QTest::newRow("a folder where the journal should be") << true;
    QTest::newRow("control: a journal that can be written") << false;
}

void TestSessionFileNames::journalThatCannotBeWrittenRefusesTheUpload() {
    QFETCH(bool, blocked);
    QVERIFY(agent_.start());
    const QString home = agent_.home();
    const QString journal = home + "/.config/VexoraNetBar/partial-files";
    QVERIFY(QFileInfo(journal).isFile());
    if (blocked)
        QVERIFY(QFile::remove(journal) && QDir().mkdir(journal));
    std::unique_ptr<SignalPeer> a = agent_.caller("1700000006903");
    QVERIFY(a);
    Upload up{*a, agent_.id(), "1700000006903", 6903, pattern(1 << 20, 'j')};
    up.start("up.bin", home + "/d");
    // Refused before any byte is written: no partial file at any time.
    QCOMPARE(up.refused(blocked ? kWaitMs : 3000), blocked);
    up.send(0, up.data.size() / 2);
    if (blocked) {
        QVERIFY(agent_.process().waitFor([&] { return agent_.logCount("无法写") > 0; }, kWaitMs));
        QCOMPARE(partialFiles(home), QStringList());
    } else {
        QVERIFY(agent_.process().waitFor([&] { return partialFiles(home).size() == 1; }, kWaitMs));
    }
    // Killed in the middle, started again: nothing of the upload is left.
    a.reset();
    QVERIFY(agent_.restart());
    QVERIFY2(agent_.process().waitFor([&] { return partialFiles(home).isEmpty(); }, kWaitMs),
             qPrintable(partialFiles(home).join(' ')));
    QVERIFY(!QFileInfo::exists(home + "/d/up.bin"));
}

void TestSessionFileNames::racingProgramKeepsItsFiles_data() {
    QTest::addColumn<QString>("fs");   // "fuse" or "native" (the agent's home)
    QTest::addColumn<QString>("act");  // "rename" or "upload"
    QTest::newRow("fuse: rename") << "fuse"
                                  << "rename";
    QTest::newRow("fuse: upload") << "fuse"
                                  << "upload";
    QTest::newRow("control: native: rename") << "native"
                                             << "rename";
    QTest::newRow("control: native: upload") << "native"
                                             << "upload";
}

void TestSessionFileNames::racingProgramKeepsItsFiles() {
    QFETCH(QString, fs);
    QFETCH(QString, act);
    FusePassThroughFixture fuse;
    if (fs == "fuse") {
        if (const QString missing = FusePassThroughFixture::missing(); !missing.isEmpty())
            QSKIP(qPrintable(missing));
        QVERIFY2(fuse.start(), qPrintable(fuse.error()));
    }
    QVERIFY(agent_.start());
    const QString dir = fs == "fuse" ? fuse.mountPoint() + "/race" : agent_.home() + "/race";
    QVERIFY(QDir().mkpath(dir));
    std::unique_ptr<SignalPeer> a = agent_.caller("1700000006904");
    QVERIFY(a);
    NameRacer racer;
    QVERIFY(racer.start(dir + "/dst.bin"));
    constexpr int kActs = 120;
    int placed = 0, refused = 0;
    for (int i = 0; i < kActs; ++i) {
        const QByteArray mine = "agent's " + QByteArray::number(i);
        const int before = agent_.logCount(act == "rename" ? "远端 rename" : "📥 接收");
        if (act == "rename") {
            QVERIFY(writeFileData(dir + "/src.bin", mine));
            a->send("fs_rename", {{"to", agent_.id()},
                                  {"call_id", "1700000006904"},
                                  {"old_path", dir + "/src.bin"},
                                  {"new_path", dir + "/dst.bin"}});
        } else {
            // The upload starts while the name is free: it may take none
            // that appears later. The racer goes on once the agent has begun.
            QVERIFY(racer.pause());
            QVERIFY(!QFileInfo::exists(dir + "/dst.bin"));
            Upload up{*a, agent_.id(), "1700000006904", 7000 + i, mine};
            up.start("dst.bin", dir);
            QVERIFY(agent_.process().waitFor([&] { return agent_.logCount("📥 接收") > before; },
                                             kWaitMs));
            racer.resume();
            up.send(0, mine.size());
            up.done();
        }
        // An upload logs its start and its end.
        const int lines = act == "rename" ? 1 : 2;
        QVERIFY2(agent_.process().waitFor(
                     [&] {
                         return agent_.logCount(act == "rename" ? "远端 rename" : "📥 接收") >=
                                before + lines;
                     },
                     kWaitMs),
                 qPrintable(agent_.log()));
        // While the name holds the agent's file, the racer cannot take it:
        // reading it and removing it is safe.
        if (fileData(dir + "/dst.bin") == mine) {
            ++placed;
            QVERIFY(QFile::remove(dir + "/dst.bin"));
        } else {
            ++refused;
        }
        QFile::remove(dir + "/src.bin");
    }
    int created = 0, replaced = 0;
    QVERIFY(racer.finish(&created, &replaced));
    qInfo("%s %s: %d placed, %d refused; the racer created %d", qPrintable(fs), qPrintable(act),
          placed, refused, created);
    // The racer held the name at some of the agent's moves.
    QVERIFY(refused > 0 && created > 0);
    QCOMPARE(replaced, 0);
    QCOMPARE(partialFiles(dir), QStringList());
    a.reset();
    agent_.stop();
}

void TestSessionFileNames::markedNameActsOnItsOwnFile_data() {
    // In a folder of the agent's: "c.txt" and, except for an upload, `name`
    // beside it. The controller lists the folder and acts on the entry that
    // is not "c.txt"; only that file changes.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("act");  // "upload", "mkdir", "download", "rename" or "delete"
    const QList<QPair<const char*, QString>> names{
        {"U+FEFF first", QString(QChar(0xFEFF)) + "c.txt"},
        {"U+FEFF twice first", QString(QChar(0xFEFF)) + QChar(0xFEFF) + "c.txt"},
        {"control: U+200B first", QString(QChar(0x200B)) + "c.txt"},
        {"control: U+FEFF inside", "x" + QString(QChar(0xFEFF)) + "c.txt"},
    };
    for (const char* act : {"upload", "mkdir", "download", "rename", "delete"}) {
        for (const auto& [label, name] : names)
            QTest::newRow(QByteArray(act) + ", " + label) << name << act;
    }
}

void TestSessionFileNames::markedNameActsOnItsOwnFile() {
    QFETCH(QString, name);
    QFETCH(QString, act);
    QVERIFY(agent_.start());
    const QString dir = agent_.home() + "/names";
    QVERIFY(QDir().mkpath(dir));
    QVERIFY(putFile(dir, "c.txt", "plain"));
    const bool present = act != "upload" && act != "mkdir";
    if (present)
        QVERIFY(putFile(dir, name, "marked"));
    const QString callId = "1700000007901";
    std::unique_ptr<SignalPeer> a = agent_.caller(callId);
    QVERIFY(a);

    // The listing shows both names as they are, and hides none.
    a->send("fs_list", {{"to", agent_.id()}, {"call_id", callId}, {"path", dir}});
    const QJsonObject listing = a->waitFor("fs_list_resp", {}, kWaitMs);
    QStringList listed;
    for (const QJsonValue& e : listing.value("entries").toArray())
        listed << e.toObject().value("name").toString();
    QCOMPARE(listing.value("unlisted").toInt(), 0);
    const QStringList before = entriesOf(dir);
    QStringList expected{"c.txt"};
    if (present)
        expected << name;
    std::sort(expected.begin(), expected.end());
    std::sort(listed.begin(), listed.end());
    QCOMPARE(listed, expected);
    // The entry that the operator picks: the listing's own text for it.
    const auto picked =
        std::find_if(listed.cbegin(), listed.cend(), [](const QString& n) { return n != "c.txt"; });
    const QString path = dir + "/" + (picked == listed.cend() ? name : *picked);

    QStringList after;
    if (act == "upload") {
        Upload up{*a, agent_.id(), callId, 7901, "uploaded"};
        up.start(name, dir);
        up.send(0, up.data.size());
        up.done();
        QVERIFY2(
            agent_.process().waitFor([&] { return agent_.logCount("📥 接收完成") == 1; }, kWaitMs),
            qPrintable(agent_.log()));
        after = QStringList{"c.txt=plain", listedName(name) + "=uploaded"};
    } else if (act == "mkdir") {
        a->send("fs_mkdir", {{"to", agent_.id()}, {"call_id", callId}, {"path", path}});
        QVERIFY2(
            agent_.process().waitFor([&] { return agent_.logCount("远端 mkdir") > 0; }, kWaitMs),
            qPrintable(agent_.log()));
        after = QStringList{"c.txt=plain", listedName(name) + "="};
    } else if (act == "download") {
        // The controller's own receiver, in a folder that has its own "c.txt".
        QTemporaryDir dest;
        QVERIFY(putFile(dest.path(), "c.txt", "controller's"));
        FileReceiver receiver(&a->signaling());
        receiver.setRequestedOnly(true);
        connect(&a->signaling(), &Signaling::messageReceived, &receiver,
                [&receiver](const QString& type, const QJsonObject& payload) {
                    feedReceiver(receiver, type, payload);
                });
        QSignalSpy finished(&receiver, &FileReceiver::finished);
        receiver.expectTransfer(agent_.id(), path, dest.path());
        a->send("fs_get", {{"to", agent_.id()},
                           {"call_id", callId},
                           {"src_path", path},
                           {"dest_dir", dest.path()}});
        QTRY_VERIFY_WITH_TIMEOUT(!finished.isEmpty(), kWaitMs);
        QCOMPARE(finished.first().at(1).toBool(), true);
        QCOMPARE(entriesOf(dest.path()),
                 QStringList({listedName(name) + "=marked", "c.txt=controller's"}));
        after = before;
    } else if (act == "rename") {
        const int renames = agent_.logCount("远端 rename");
        a->send("fs_rename", {{"to", agent_.id()},
                              {"call_id", callId},
                              {"old_path", path},
                              {"new_path", dir + "/d.txt"}});
        QVERIFY(agent_.process().waitFor([&] { return agent_.logCount("远端 rename") > renames; },
                                         kWaitMs));
        after = QStringList{"c.txt=plain", "d.txt=marked"};
    } else {
        a->send("fs_delete",
                {{"to", agent_.id()}, {"call_id", callId}, {"paths", QJsonArray{path}}});
        QVERIFY(
            agent_.process().waitFor([&] { return agent_.logCount("远端 delete") > 0; }, kWaitMs));
        after = QStringList{"c.txt=plain"};
    }
    std::sort(after.begin(), after.end());
    QCOMPARE(entriesOf(dir), after);
}

void TestSessionFileNames::madeUpInodeNumbersKeepOneName_data() {
    QTest::addColumn<bool>("madeUp");  // the mount's inode numbers are made up per name
    QTest::addColumn<QString>("act");  // "rename" to a free name, or a replacing "upload"
    QTest::newRow("made-up numbers: rename") << true << "rename";
    QTest::newRow("made-up numbers: replacing upload") << true << "upload";
    QTest::newRow("control: own numbers: rename") << false << "rename";
    QTest::newRow("control: own numbers: replacing upload") << false << "upload";
}

void TestSessionFileNames::madeUpInodeNumbersKeepOneName() {
    QFETCH(bool, madeUp);
    QFETCH(QString, act);
    if (const QString missing = FusePassThroughFixture::missing(); !missing.isEmpty())
        QSKIP(qPrintable(missing));
    FusePassThroughFixture fuse;
    QVERIFY2(fuse.start(madeUp ? FusePassThroughFixture::InodeNumbers::MadeUp
                               : FusePassThroughFixture::InodeNumbers::Passed),
             qPrintable(fuse.error()));
    QVERIFY(agent_.start());
    const QString dir = fuse.mountPoint() + "/d";
    QVERIFY(QDir().mkpath(dir));
    const QString callId = "1700000007902";
    std::unique_ptr<SignalPeer> a = agent_.caller(callId);
    QVERIFY(a);
    QStringList moved, kept;
    if (act == "rename") {
        QVERIFY(putFile(dir, "a.txt", "mine"));
        const int renames = agent_.logCount("远端 rename");
        a->send("fs_rename", {{"to", agent_.id()},
                              {"call_id", callId},
                              {"old_path", dir + "/a.txt"},
                              {"new_path", dir + "/b.txt"}});
        QVERIFY(agent_.process().waitFor([&] { return agent_.logCount("远端 rename") > renames; },
                                         kWaitMs));
        moved = QStringList{"b.txt=mine"};
        kept = QStringList{"a.txt=mine"};
    } else {
        QVERIFY(putFile(dir, "up.bin", "old"));
        Upload up{*a, agent_.id(), callId, 7902, "new"};
        up.start("up.bin", dir);
        up.send(0, up.data.size());
        up.done();
        QVERIFY2(
            agent_.process().waitFor(
                [&] { return agent_.logCount("📥 接收完成") + agent_.logCount("📥 接收中断") > 0; },
                kWaitMs),
            qPrintable(agent_.log()));
        moved = QStringList{"up.bin=new"};
        kept = QStringList{"up.bin=old"};
    }
    // One name holds the file: the new one if it moved, the old one if it did
    // not; nothing is left aside or half-written; a refusal says why.
    const QStringList now = entriesOf(dir);
    qInfo("%s", qPrintable(now.join(", ")));
    QVERIFY2(now == moved || now == kept, qPrintable(agent_.log()));
    if (!madeUp)
        QCOMPARE(now, moved);
    if (now == kept)
        QVERIFY2(agent_.logCount("inode") > 0, qPrintable(agent_.log()));
    a.reset();
    agent_.stop();
}

VEXORA_TEST_GUI_MAIN(TestSessionFileNames)
#include "tst_SessionFileNames.moc"
