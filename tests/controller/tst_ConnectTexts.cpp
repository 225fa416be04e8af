// The connect flow's texts: mode labels, refusal reasons and the mode of the
// main page's chooser.
#include "controller/ConnectTexts.h"
#include "tests/support/TestMain.h"

#include <QtTest>

using namespace vexora;

// Table tests of the pure text helpers modeLabel, rejectReasonText and modeForIndex.
class TestConnectTexts : public QObject {
    Q_OBJECT
private slots:
    // Only the exact strings "control", "view" and "file" have their own labels. Any other mode,
    // including the empty string and "View", falls back to the remote-control label.
    void modeLabels_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("label");
        QTest::newRow("control") << "control"
                                 << "远程控制";
        QTest::newRow("view") << "view"
                              << "仅查看";
        QTest::newRow("file") << "file"
                              << "文件传输";
        QTest::newRow("empty") << ""
                               << "远程控制";
        QTest::newRow("case matters") << "View"
                                      << "远程控制";
        QTest::newRow("unknown") << "shell"
                                 << "远程控制";
    }
    void modeLabels() {
        QFETCH(QString, mode);
        QFETCH(QString, label);
        QCOMPARE(modeLabel(mode), label);
    }
    // The known reason codes map to fixed texts, and the empty reason gets a generic refusal. Any
    // other string is returned unchanged, including Chinese text, "bye" and HTML markup.
    void rejectReasons_data() {
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("text");
        QTest::newRow("wrong password") << "wrong_password"
                                        << "设备密码不符(授权可能已失效,请重新申请)";
        QTest::newRow("denied") << "denied_by_user"
                                << "对方已关闭远程被控";
        QTest::newRow("full") << "too_many_controllers"
                              << "该设备的控制端已满";
        QTest::newRow("locked out") << "too_many_attempts"
                                    << "密码错误次数过多,请稍后再试";
        QTest::newRow("call id in use") << "call_id_in_use"
                                        << "呼叫冲突,请重新连接";
        QTest::newRow("view only") << "view_only"
                                   << "对方只允许查看";
        QTest::newRow("empty") << ""
                               << "对方拒绝";
        QTest::newRow("no signalling") << "信令未连接"
                                       << "信令未连接";
        QTest::newRow("bye") << "bye"
                             << "bye";
        // The markup is returned as it came, with no escaping.
        QTest::newRow("markup unchanged") << "<b>x</b>"
                                          << "<b>x</b>";
    }
    void rejectReasons() {
        QFETCH(QString, reason);
        QFETCH(QString, text);
        QCOMPARE(rejectReasonText(reason), text);
    }
    // Indexes 0 to 2 map to the chooser's three modes. -1 (no selection) and any index past the
    // end give "control".
    void chooserModes_data() {
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("mode");
        QTest::newRow("0") << 0 << "control";
        QTest::newRow("1") << 1 << "view";
        QTest::newRow("2") << 2 << "file";
        QTest::newRow("none") << -1 << "control";
        QTest::newRow("past the end") << 3 << "control";
    }
    void chooserModes() {
        QFETCH(int, index);
        QFETCH(QString, mode);
        QCOMPARE(modeForIndex(index), mode);
    }
};

VEXORA_TEST_MAIN(TestConnectTexts)
#include "tst_ConnectTexts.moc"
