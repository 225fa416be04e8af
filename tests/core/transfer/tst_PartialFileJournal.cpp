// The journal of partial files judged by whether their writers still run. A
// writer is this same program run again (--writer): it records a partial file
// and waits for its input to close, as a receiving program would hold its file.
// Run in a process-id namespace of its own, the writer records id 1, which here
// is the machine's first process: an id that runs whatever became of the writer,
// as after a restart in a container.
#include "core/App.h"
#include "core/transfer/PartialFileJournal.h"
#include "tests/support/TestEnv.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>

#include <signal.h>
#include <unistd.h>

using namespace vexora;

namespace {

constexpr int kWaitMs = 20000;

int writer(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const bool added = PartialFileJournal::add(QString::fromLocal8Bit(argv[2]));
    std::printf("%s\n", added ? "added" : "refused");
    std::fflush(stdout);
    char c = 0;
    while (::read(0, &c, 1) > 0) {
    }
    return 0;
}

QByteArray journal() {
    QFile f(PartialFileJournal::journalPath());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QStringList marks() {
    return QDir(PartialFileJournal::journalPath() + QStringLiteral(".owners"))
        .entryList(QDir::Files | QDir::Hidden | QDir::System);
}

}  // namespace

class TestPartialFileJournal : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void writersThatDiedLoseTheirFiles_data();
    void writersThatDiedLoseTheirFiles();
    void linesOfOlderVersions_data();
    void linesOfOlderVersions();

private:
    bool startWriter(QProcess& p, const QString& part, bool ownNamespace);

    QTemporaryDir work_;
    int serial_ = 0;
};

void TestPartialFileJournal::initTestCase() {
    QVERIFY(work_.isValid());
}

bool TestPartialFileJournal::startWriter(QProcess& p, const QString& part, bool ownNamespace) {
    QStringList args{QStringLiteral("--writer"), part};
    if (ownNamespace) {
        // --kill-child: the writer dies with the unshare process that the test kills.
        args =
            QStringList{QStringLiteral("--pid"), QStringLiteral("--fork"),
                        QStringLiteral("--kill-child"), QCoreApplication::applicationFilePath()} +
            args;
        p.start(QStringLiteral("unshare"), args);
    } else {
        p.start(QCoreApplication::applicationFilePath(), args);
    }
    if (!p.waitForStarted(kWaitMs))
        return false;
    while (!p.canReadLine() && p.waitForReadyRead(kWaitMs)) {
    }
    return p.readLine().trimmed() == "added";
}

void TestPartialFileJournal::writersThatDiedLoseTheirFiles_data() {
    QTest::addColumn<bool>("ownNamespace");
    QTest::addColumn<bool>("killed");
    QTest::newRow("writer killed") << false << true;
    QTest::newRow("writer killed, its id now a running process's") << true << true;
    QTest::newRow("control: writer runs") << false << false;
    QTest::newRow("control: writer runs in a namespace") << true << false;
}

void TestPartialFileJournal::writersThatDiedLoseTheirFiles() {
    QFETCH(bool, ownNamespace);
    QFETCH(bool, killed);
    if (ownNamespace && ::geteuid() != 0)
        QSKIP("a process-id namespace needs root here");
    const QString part = work_.filePath(QStringLiteral(".vexora-part-%1").arg(++serial_));
    {
        QFile f(part);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QCOMPARE(f.write("half of a file"), qint64(14));
    }
    QProcess writer;
    writer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QVERIFY2(startWriter(writer, part, ownNamespace), qPrintable(writer.errorString()));
    QVERIFY(journal().contains(part.toUtf8()));

    if (killed) {
        ::kill(pid_t(writer.processId()), SIGKILL);
        QVERIFY(writer.waitForFinished(kWaitMs));
        // In a namespace the writer goes just after the unshare process.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                PartialFileJournal::sweep();
                return !QFile::exists(part);
            }(),
            kWaitMs);
        QVERIFY(!journal().contains(part.toUtf8()));
        QCOMPARE(marks(), QStringList());
        return;
    }
    PartialFileJournal::sweep();
    QVERIFY(QFile::exists(part));
    QVERIFY(journal().contains(part.toUtf8()));
    // Once the writer ends, its file goes at the next sweep.
    writer.closeWriteChannel();
    QVERIFY(writer.waitForFinished(kWaitMs));
    PartialFileJournal::sweep();
    QVERIFY(!QFile::exists(part));
    QVERIFY(!journal().contains(part.toUtf8()));
    QCOMPARE(marks(), QStringList());
}

void TestPartialFileJournal::linesOfOlderVersions_data() {
    QTest::addColumn<bool>("running");
    QTest::newRow("its process ended") << false;
    QTest::newRow("control: its process runs") << true;
}

// Older versions wrote the writer's process id: such lines are still taken back.
void TestPartialFileJournal::linesOfOlderVersions() {
    QFETCH(bool, running);
    const QString part = work_.filePath(QStringLiteral(".vexora-part-%1").arg(++serial_));
    {
        QFile f(part);
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    QProcess other;
    other.start(QStringLiteral("sleep"), {QStringLiteral("600")});
    QVERIFY(other.waitForStarted(kWaitMs));
    const qint64 pid = other.processId();
    if (!running) {
        other.kill();
        QVERIFY(other.waitForFinished(kWaitMs));
    }
    {
        QFile f(PartialFileJournal::journalPath());
        QVERIFY(f.open(QIODevice::Append));
        f.write(QByteArray::number(pid) + ' ' + part.toUtf8() + '\n');
    }
    PartialFileJournal::sweep();
    QCOMPARE(QFile::exists(part), running);
    QCOMPARE(journal().contains(part.toUtf8()), running);
    if (running) {
        other.kill();
        QVERIFY(other.waitForFinished(kWaitMs));
        PartialFileJournal::sweep();
        QVERIFY(!QFile::exists(part));
    }
}

int main(int argc, char** argv) {
    // The writer keeps the test's folders: its journal is the test's.
    if (argc == 3 && qstrcmp(argv[1], "--writer") == 0)
        return writer(argc, argv);
    vexora::test::TestEnv env;
    QCoreApplication app(argc, argv);
    TestPartialFileJournal tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_PartialFileJournal.moc"
