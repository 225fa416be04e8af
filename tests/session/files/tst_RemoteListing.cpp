// How the file browser shows sizes and remote entries, numbers from the peer
// included: out of range or not numbers, they leave their cell empty.
#include "session/files/FormatByteSize.h"
#include "session/files/RemoteListing.h"
#include "tests/support/TestMain.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QtTest>

using namespace vexora;

class TestRemoteListing : public QObject {
    Q_OBJECT
private slots:
    void byteSizes_data();
    void byteSizes();
    void rows_data();
    void rows();
    void unlistedNote_data();
    void unlistedNote();
};

// The rows fix where each unit starts and how many decimals it shows: whole bytes below 1024, one
// decimal for KiB, two for MiB and GiB. The largest value shows that GiB is the top unit: 2^64 - 1
// bytes is just under 2^34 GiB, and 2^34 is 17179869184.
void TestRemoteListing::byteSizes_data() {
    QTest::addColumn<quint64>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("0") << quint64(0) << "0 B";
    QTest::newRow("1023") << quint64(1023) << "1023 B";
    QTest::newRow("1024") << quint64(1024) << "1.0 KiB";
    QTest::newRow("1536") << quint64(1536) << "1.5 KiB";
    // 1048575 bytes is 1023.999 KiB. It is still shown in KiB but rounds to 1024.0, so the unit
    // changes on the byte count and not on the rounded text.
    QTest::newRow("1048575") << quint64(1048575) << "1024.0 KiB";
    QTest::newRow("1048576") << quint64(1048576) << "1.00 MiB";
    QTest::newRow("5 MiB") << quint64(5 * 1048576) << "5.00 MiB";
    QTest::newRow("1073741823") << quint64(1073741823) << "1024.00 MiB";
    QTest::newRow("1073741824") << quint64(1073741824) << "1.00 GiB";
    QTest::newRow("max") << ~quint64(0) << "17179869184.00 GiB";
}

void TestRemoteListing::byteSizes() {
    QFETCH(quint64, bytes);
    QFETCH(QString, text);
    QCOMPARE(formatByteSize(bytes), text);
}

void TestRemoteListing::rows_data() {
    // The expected time is built with the same local-time format, so the rows hold in any time
    // zone.
    const QString t1600 = QDateTime::fromSecsSinceEpoch(1600000000).toString("yyyy/MM/dd hh:mm");
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QStringList>("columns");  // name, size, type, time
    QTest::newRow("file") << R"({"name":"a.txt","dir":false,"size":1536,"mtime":1600000000})"
                          << QStringList{"a.txt", "1.5 KiB", "文件", t1600};
    // A folder leaves its size cell empty even when the entry carries a size.
    QTest::newRow("folder: no size")
        << R"({"name":"d","dir":true,"size":4096,"mtime":0})" << QStringList{"d", "", "文件夹", ""};
    QTest::newRow("mtime 0") << R"({"name":"z","dir":false,"size":0,"mtime":0})"
                             << QStringList{"z", "0 B", "文件", ""};
    // An mtime of zero or below leaves the time cell empty.
    QTest::newRow("mtime negative")
        << R"({"name":"z","dir":false,"size":1,"mtime":-5})" << QStringList{"z", "1 B", "文件", ""};
    QTest::newRow("mtime 1e300") << R"({"name":"z","dir":false,"size":1,"mtime":1e300})"
                                 << QStringList{"z", "1 B", "文件", ""};
    // 1e15 seconds is about 31.7 million years, which is past the last date the format can show.
    QTest::newRow("mtime past year 9999") << R"({"name":"z","dir":false,"size":1,"mtime":1e15})"
                                          << QStringList{"z", "1 B", "文件", ""};
    QTest::newRow("size negative") << R"({"name":"z","dir":false,"size":-1,"mtime":1600000000})"
                                   << QStringList{"z", "", "文件", t1600};
    // 1e300 does not fit a quint64, so the size cell is empty. This entry has no mtime at all, so
    // the time cell is empty too.
    QTest::newRow("size 1e300") << R"({"name":"z","dir":false,"size":1e300})"
                                << QStringList{"z", "", "文件", ""};
    // A size sent as a string is not read as a number, even when its text is numeric.
    QTest::newRow("size a string")
        << R"({"name":"z","dir":false,"size":"12"})" << QStringList{"z", "", "文件", ""};
    // Without a dir field the entry counts as a file.
    QTest::newRow("nothing but a name") << R"({"name":"n"})" << QStringList{"n", "", "文件", ""};
}

void TestRemoteListing::rows() {
    QFETCH(QString, entry);
    QFETCH(QStringList, columns);
    const RemoteListingRow row =
        RemoteListingRow::fromEntry(QJsonDocument::fromJson(entry.toUtf8()).object());
    QCOMPARE((QStringList{row.name, row.size, row.type, row.time}), columns);
    // The folder flag must agree with the type cell: it is set only when the type text equals
    // folderType().
    QCOMPARE(row.folder, columns.at(2) == RemoteListingRow::folderType());
}

// The count comes from the agent: only a number of its range is said.
void TestRemoteListing::unlistedNote_data() {
    QTest::addColumn<QString>("listing");
    QTest::addColumn<QString>("note");
    QTest::newRow("2") << R"({"unlisted":2})"
                       << "2 个条目的名称无法显示";
    QTest::newRow("1") << R"({"unlisted":1})"
                       << "1 个条目的名称无法显示";
    // Zero and negative counts produce no note.
    QTest::newRow("0") << R"({"unlisted":0})"
                       << "";
    QTest::newRow("absent") << R"({})"
                            << "";
    QTest::newRow("negative") << R"({"unlisted":-3})"
                              << "";
    QTest::newRow("fraction, truncated") << R"({"unlisted":2.5})"
                                         << "2 个条目的名称无法显示";
    QTest::newRow("1e300") << R"({"unlisted":1e300})"
                           << "";
    // 4294967296 is 2^32, one past the largest 32-bit unsigned value, so it produces no note.
    QTest::newRow("past 32 bits") << R"({"unlisted":4294967296})"
                                  << "";
    QTest::newRow("a string") << R"({"unlisted":"3"})"
                              << "";
}

void TestRemoteListing::unlistedNote() {
    QFETCH(QString, listing);
    QFETCH(QString, note);
    const QJsonObject o = QJsonDocument::fromJson(listing.toUtf8()).object();
    // An absent key reaches unlistedNote as an undefined QJsonValue and gives an empty note.
    QCOMPARE(RemoteListingRow::unlistedNote(o.value("unlisted")), note);
}

VEXORA_TEST_MAIN(TestRemoteListing)
#include "tst_RemoteListing.moc"
