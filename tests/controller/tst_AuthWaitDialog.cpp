// The approval wait on a real X desktop against the test server: its texts,
// the countdown and poll rhythm, the outcomes and that exactly one of them is
// reported, once.
#include "controller/AuthWaitDialog.h"
#include "core/RestClient.h"
#include "tests/support/DesktopFixture.h"
#include "tests/support/TestServerFixture.h"

#include <QJsonArray>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

using namespace vexora;
using namespace vexora::test;

namespace {

// Bound on each wait for the dialog or the server in these cases.
constexpr int kWaitMs = 20000;
// The endpoint the dialog polls for request 7, the id open() passes; polls() counts requests to
// it.
const QString kPath = QStringLiteral("/api/v1/authz/7");

}  // namespace

class TestAuthWaitDialog : public QObject {
    Q_OBJECT
private slots:
    // The REST client uses the token the server was seeded with, so the dialog's polls are
    // authorised.
    void initTestCase() {
        QVERIFY2(server_.start({{"bearer_tokens", QJsonArray{"t-op"}}}),
                 qPrintable(server_.error()));
        server_.trustCa();
        rest_.baseUrl = server_.apiUrl();
        rest_.bearerToken = QStringLiteral("t-op");
    }
    // Each case starts with an empty request log and a pending request, so polls() counts only
    // that case's polls.
    void init() {
        server_.controlPost(QStringLiteral("/test/requests/clear"));
        setState(QStringLiteral("waiting"));
    }
    // The delay is reset so a slowed case cannot slow the next. Deleting through the QPointer
    // deletes nothing when the dialog has already deleted itself.
    void cleanup() {
        server_.controlPost(QStringLiteral("/test/delay"), {{"path", kPath}, {"ms", 0}});
        delete dlg_.data();
    }
    void messageNamesTheApprover_data();
    void messageNamesTheApprover();
    void countdownAndPollRhythm();
    void outcomes_data();
    void outcomes();
    void slowPollIsNotDoubled();
    void cancelWinsOverALateApproval();
    void escapeReportsOnce();

private:
    // Replaces request 7 with `status` plus the grant, device password and signalling id that an
    // approval must carry.
    void setState(const QString& status) {
        server_.controlPost(
            QStringLiteral("/test/state"),
            {{"authz", QJsonObject{{"7", QJsonObject{{"status", status},
                                                     {"grant", "g-7"},
                                                     {"device_password", "p-7"},
                                                     {"device_sig_id", "987654321"}}}}}});
    }
    int polls() {
        int n = 0;
        for (const QJsonValue& v : server_.requests())
            n += v.toObject().value(QLatin1String("path")).toString() == kPath ? 1 : 0;
        return n;
    }
    // Held in a QPointer, which turns null once the dialog deletes itself; the device text carries
    // markup so plain-text display can be checked.
    AuthWaitDialog* open(const QString& approver = QString()) {
        dlg_ = new AuthWaitDialog(&rest_, 7, approver, QStringLiteral("收银台 <b>1</b>"), nullptr);
        dlg_->show();
        return dlg_;
    }
    // The seconds the countdown label shows; -1 when it shows none.
    int remaining() {
        // The second space-separated field after the prefix: a label "剩余 85 秒" gives 85.
        for (const QString& t : labels()) {
            if (t.startsWith(QStringLiteral("剩余 ")))
                return t.section(QLatin1Char(' '), 1, 1).toInt();
        }
        return -1;
    }
    QStringList labels() {
        QStringList out;
        for (QLabel* l : dlg_->findChildren<QLabel*>())
            out << l->text();
        return out;
    }

    TestServerFixture server_;
    RestClient rest_;
    QPointer<AuthWaitDialog> dlg_;
};

void TestAuthWaitDialog::messageNamesTheApprover_data() {
    QTest::addColumn<QString>("approver");
    QTest::addColumn<QString>("message");
    QTest::newRow("named") << "王<i>总</i>"
                           << "已向「王<i>总</i>」申请远程 收银台 <b>1</b>,请等待批准…";
    QTest::newRow("unnamed") << ""
                             << "已向企业管理员申请远程 收银台 <b>1</b>,请等待批准…";
}

void TestAuthWaitDialog::messageNamesTheApprover() {
    QFETCH(QString, approver);
    QFETCH(QString, message);
    open(approver);
    QVERIFY(QTest::qWaitForWindowExposed(dlg_));
    DesktopFixture::screenshot(QStringLiteral("wait-%1").arg(QTest::currentDataTag()));
    // Markup in the approver and device texts must appear literally, and every label is plain text
    // so none of it is rendered.
    QVERIFY(labels().contains(message));
    for (QLabel* l : dlg_->findChildren<QLabel*>())
        QCOMPARE(l->textFormat(), Qt::PlainText);
    QCOMPARE(dlg_->windowTitle(), QStringLiteral("等待授权"));
}

// Polls go out on even seconds only, so when the label reads `seen`, at most (90 - seen) / 2 have
// gone: 5 when it reads 80. The dialog is deleted before counting so no poll slips in after the
// bound is taken.
void TestAuthWaitDialog::countdownAndPollRhythm() {
    open();
    QCOMPARE(remaining(), 90);
    // Asking the server runs the event loop, so the dialog's own countdown is
    // the clock here: polls go out on even seconds only, one at a time.
    QTRY_VERIFY_WITH_TIMEOUT(remaining() <= 89, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(remaining() <= 80, kWaitMs);
    const int seen = remaining();
    delete dlg_.data();
    const int sent = polls();
    QVERIFY2(sent >= 1 && sent <= (90 - seen) / 2, qPrintable(QString::number(sent)));
}

void TestAuthWaitDialog::outcomes_data() {
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("why");  // empty: approved
    QTest::newRow("approved") << "approved"
                              << "";
    QTest::newRow("denied") << "denied"
                            << "对方拒绝了授权";
    QTest::newRow("timeout") << "timeout"
                             << "授权超时，请重试";
}

void TestAuthWaitDialog::outcomes() {
    QFETCH(QString, status);
    QFETCH(QString, why);
    setState(status);
    open();
    QSignalSpy approved(dlg_.data(), &AuthWaitDialog::approved);
    QSignalSpy failed(dlg_.data(), &AuthWaitDialog::failed);
    // The spies are attached before the event loop runs, so they see the first answer; the 300 ms
    // wait then catches any second report.
    QTRY_VERIFY_WITH_TIMEOUT(!dlg_, kWaitMs);  // closed and deleted
    QTest::qWait(300);
    if (why.isEmpty()) {
        QCOMPARE(approved.size(), 1);
        QCOMPARE(approved.at(0), (QVariantList{QStringLiteral("g-7"), QStringLiteral("p-7"),
                                               QStringLiteral("987654321")}));
        QCOMPARE(failed.size(), 0);
    } else {
        QCOMPARE(approved.size(), 0);
        QCOMPARE(failed.size(), 1);
        QCOMPARE(failed.at(0).at(0).toString(), why);
    }
}

void TestAuthWaitDialog::slowPollIsNotDoubled() {
    // A 15 s delay keeps the first poll unanswered across several even ticks, during which no
    // second poll may go out.
    server_.controlPost(QStringLiteral("/test/delay"), {{"path", kPath}, {"ms", 15000}});
    open();
    QTRY_COMPARE_WITH_TIMEOUT(polls(), 1, kWaitMs);
    // Two more even ticks pass while the first poll is unanswered.
    QTRY_VERIFY_WITH_TIMEOUT(remaining() <= 84, kWaitMs);
    QCOMPARE(polls(), 1);
}

void TestAuthWaitDialog::cancelWinsOverALateApproval() {
    // The approval is delayed 2.5 s, so cancelling with a real click after the first poll leaves
    // it still on its way; the 3 s wait lets it arrive, and only the cancel may be reported.
    server_.controlPost(QStringLiteral("/test/delay"), {{"path", kPath}, {"ms", 2500}});
    setState(QStringLiteral("approved"));
    open();
    QSignalSpy approved(dlg_.data(), &AuthWaitDialog::approved);
    QSignalSpy failed(dlg_.data(), &AuthWaitDialog::failed);
    QTRY_COMPARE_WITH_TIMEOUT(polls(), 1, kWaitMs);
    QPushButton* cancel = dlg_->findChild<QPushButton*>();
    QVERIFY(cancel);
    QVERIFY(DesktopFixture::activate(dlg_));
    const QPoint g = cancel->mapToGlobal(cancel->rect().center());
    QVERIFY(DesktopFixture::xdotool(
        {"mousemove", "--sync", QString::number(g.x()), QString::number(g.y()), "click", "1"}));
    QTRY_VERIFY_WITH_TIMEOUT(!dlg_, kWaitMs);
    QTest::qWait(3000);  // the approval that was on its way
    QCOMPARE(failed.size(), 1);
    QCOMPARE(failed.at(0).at(0).toString(), QStringLiteral("已取消"));
    QCOMPARE(approved.size(), 0);
}

// Escape through real X input must close the dialog and report a single cancel.
void TestAuthWaitDialog::escapeReportsOnce() {
    open();
    QSignalSpy failed(dlg_.data(), &AuthWaitDialog::failed);
    QVERIFY(QTest::qWaitForWindowExposed(dlg_));
    QVERIFY(DesktopFixture::activate(dlg_));
    QVERIFY(DesktopFixture::key(QStringLiteral("Escape")));
    QTRY_VERIFY_WITH_TIMEOUT(!dlg_, kWaitMs);
    QCOMPARE(failed.size(), 1);
    QCOMPARE(failed.at(0).at(0).toString(), QStringLiteral("已取消"));
}

VEXORA_TEST_DESKTOP_MAIN(TestAuthWaitDialog)
#include "tst_AuthWaitDialog.moc"
