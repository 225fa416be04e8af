// The approval dialog of the controller program as it ships, when the
// approver's wall clock is a day ahead of the server's or a day behind it:
// libfaketime is preloaded into program B alone, its monotonic clocks left
// alone; program A, the test server and the agents keep the true time. B's
// clock is moved once B is logged in, as NTP stepping it would: the test CA's
// certificates start now, so a clock behind them from the start could not log
// in at all. A asks for the guarded device by X input; B's dialog must show and
// must close when the server's deadline has passed.
#include "tests/controller/WorkProgramsDesk.h"
#include "tests/support/DesktopFixture.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace vexora::test;

namespace {

using D = WorkProgramsDesk;
constexpr int kLifeS = 10;  // how long the server lets the request wait
const QString kAsk = QStringLiteral("^远程授权申请$");

// The newest time stamp of a program's log, read as this machine's local time.
QDateTime lastStamp(const QString& log) {
    static const QRegularExpression stamp(
        QStringLiteral("\\[(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3})\\]"));
    QDateTime last;
    for (auto it = stamp.globalMatch(log); it.hasNext();)
        last =
            QDateTime::fromString(it.next().captured(1), QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    return last;
}

}  // namespace

class TestCtlApprovalClock : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup() { QVERIFY(desk_.endPair(a_, b_)); }
    void cleanupTestCase() { desk_.stop(); }
    void approverOffByADay_data();
    void approverOffByADay();

private:
    WorkProgramsDesk desk_;
    std::unique_ptr<CtlProgram> a_;
    std::unique_ptr<CtlProgram> b_;
};

void TestCtlApprovalClock::initTestCase() {
    QVERIFY2(QFile::exists(qEnvironmentVariable("VEXORA_FAKETIME_LIB")),
             "libfaketime is not installed (scripts/deps)");
    QVERIFY(desk_.start());
    QJsonObject info = desk_.server().controlGet("/test/state").value("device_info").toObject();
    QJsonObject guarded = info.value(D::kGuarded).toObject();
    guarded.insert("expires_in", kLifeS);
    info.insert(D::kGuarded, guarded);
    QVERIFY(
        desk_.server().controlPost("/test/state", {{"device_info", info}}).value("ok").toBool());
}

void TestCtlApprovalClock::approverOffByADay_data() {
    QTest::addColumn<QString>("offset");  // as libfaketime reads it
    QTest::addColumn<qint64>("offsetS");
    QTest::newRow("a day ahead") << "+1d" << 86400LL;
    QTest::newRow("a day behind") << "-1d" << -86400LL;
    // Control: the same program, preloaded, with its clock right.
    QTest::newRow("right") << "+0" << 0LL;
}

void TestCtlApprovalClock::approverOffByADay() {
    QFETCH(QString, offset);
    QFETCH(qint64, offsetS);
    QTemporaryDir dir;
    const QString clockFile = dir.filePath(QStringLiteral("b.faketime"));
    const auto setClock = [&](const QString& fakeTime) {
        QSaveFile f(clockFile);
        return f.open(QIODevice::WriteOnly) && f.write(fakeTime.toLatin1() + '\n') > 0 && f.commit();
    };
    QVERIFY(setClock(QStringLiteral("+0")));
    QProcessEnvironment moved;
    moved.insert("LD_PRELOAD", qEnvironmentVariable("VEXORA_FAKETIME_LIB"));
    moved.insert("FAKETIME_TIMESTAMP_FILE", clockFile);
    moved.insert("FAKETIME_CACHE_DURATION", "1");
    moved.insert("FAKETIME_DONT_FAKE_MONOTONIC", "1");
    // Else a wait with a deadline on the steady clock returns at once.
    moved.insert("FAKETIME_FORCE_MONOTONIC_FIX", "0");
    // The preload comes before the sanitizer runtime, which would refuse that.
    moved.insert("ASAN_OPTIONS",
                 qEnvironmentVariable("ASAN_OPTIONS") + ":verify_asan_link_order=0");
    desk_.clearWork();
    a_ = desk_.startCtl(QStringLiteral("A"));
    QVERIFY(a_);
    b_ = desk_.startCtl(QStringLiteral("B"), moved);
    QVERIFY(b_);
    QVERIFY(setClock(offset));
    QTest::qWait(1500);  // B reads the file again after a second

    QElapsedTimer sinceAsked;
    sinceAsked.start();
    QVERIFY(desk_.quickConnect(*a_, D::kGuarded));
    const QString ask = desk_.window(*b_, kAsk, kLifeS * 1000);
    QVERIFY2(!ask.isEmpty(), "B's approval dialog never showed");
    const qint64 shownMs = sinceAsked.elapsed();
    // B logs the notice: its own log says what its clock read then. The line
    // may reach the file a moment after the window is mapped.
    qint64 skewS = 0;
    const auto skewed = [&] {
        skewS = QDateTime::currentDateTime().secsTo(lastStamp(b_->log()));
        return std::abs(skewS - offsetS) < 120;
    };
    QTRY_VERIFY_WITH_TIMEOUT(skewed(), 10000);
    qInfo("B's clock: %lld s off", skewS);
    DesktopFixture::screenshot(QStringLiteral("asked-%1").arg(QTest::currentDataTag()));
    // Gone in three looks in a row: one search can miss a window while another
    // window of the desktop is being destroyed.
    qint64 goneMs = -1;
    int empty = 0;
    while (empty < 3 && sinceAsked.elapsed() < kLifeS * 1000 + D::kWaitMs) {
        if (desk_.findWindow(*b_, kAsk).isEmpty()) {
            if (empty++ == 0)
                goneMs = sinceAsked.elapsed();
        } else {
            empty = 0;
            goneMs = -1;
        }
        QTest::qWait(250);
    }
    QVERIFY2(empty >= 3, "B's approval dialog stayed");
    qInfo("B's dialog shown after %lld ms, gone after %lld ms (the request lives %d s)", shownMs,
          goneMs, kLifeS);
    QVERIFY2(goneMs >= (kLifeS - 2) * 1000, qPrintable(QString::number(goneMs)));
}

VEXORA_TEST_DESKTOP_MAIN(TestCtlApprovalClock)
#include "tst_CtlApprovalClock.moc"
