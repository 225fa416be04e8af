// Which file the agent puts under a name, through agent processes and the
// test server: an upload whose name another session takes while it runs, a
// journal of partial files that cannot be written, and renames and uploads on
// a FUSE pass-through without a no-replace rename while another program keeps
// creating the name.
#include "core/transfer/FileReceiver.h"
#include "tests/session/fixtures/BrowserSession.h"
#include "tests/session/fixtures/FileAgent.h"
#include "tests/session/fixtures/HubTestEnv.h"
#include "tests/support/FusePassThroughFixture.h"
#include "tests/support/NameRacer.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QDirIterator>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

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

VEXORA_TEST_GUI_MAIN(TestSessionFileNames)
#include "tst_SessionFileNames.moc"
