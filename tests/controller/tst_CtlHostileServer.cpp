// The controller window against a hostile server on a real X desktop: REST
// bodies far over any real reply (announced or not, fast or trickled) are
// refused at the bound and cost little memory, a reply trickled for ever ends
// after the total bound and the café list's refresh goes on, and a flood of
// notices opens one window of each kind at a time. Each has its legitimate
// counterpart beside it.
#include "controller/ApprovalDialog.h"
#include "controller/CafeFeed.h"
#include "controller/CtlWindow.h"
#include "controller/DeviceDashboard.h"
#include "controller/IncomingInviteDialog.h"
#include "controller/PopupClock.h"
#include "controller/TicketPopup.h"
#include "controller/WholeText.h"
#include "core/RestClient.h"
#include "tests/controller/CtlTestEnv.h"
#include "tests/session/fixtures/SignalPeer.h"
#include "tests/support/DesktopFixture.h"
#include "tests/support/ResidentMemory.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QTimer>
#include <QtTest>

#include <memory>

using namespace vexora;
using namespace vexora::test;

namespace {

constexpr int kWaitMs = 60000;
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's quarantine keeps the freed copies of a body's pieces resident
// for a while: about 106 MiB here for a body refused at 16 MiB.
constexpr qint64 kMaxPeakRiseKb = 200 * 1024;
#else
constexpr qint64 kMaxPeakRiseKb = 100 * 1024;
#endif
const QString kCtrl = QString::fromLatin1(CtlTestEnv::kCtrlId);
const QString kCafesPath = QString::fromLatin1(CafeFeed::kPath);

// The café list the server holds for the operator: one café with one device.
QJsonArray normalFeed() {
    return QJsonArray{QJsonObject{
        {"id", 1},
        {"name", "一号店"},
        {"perm_remote", true},
        {"devices",
         QJsonArray{QJsonObject{
             {"id", 1}, {"device_id", "123456789"}, {"name", "收银台"}, {"online", true}}}}}};
}

QJsonObject notice(const char* type, const QJsonObject& fields) {
    QJsonObject o = fields;
    o.insert("type", QLatin1String(type));
    return o;
}

// The notice's own text in a pop-up.
QString shownTexts(QWidget* w) {
    auto* text = w->findChild<WholeText*>();
    return text ? text->toPlainText() : QString();
}

// After the feed of init(): one café with two devices.
QJsonArray twoDeviceFeed() {
    return QJsonArray{QJsonObject{
        {"id", 2},
        {"name", "二号店"},
        {"perm_remote", true},
        {"devices",
         QJsonArray{QJsonObject{{"id", 1}, {"device_id", "223456789"}, {"name", "A"}},
                    QJsonObject{{"id", 2}, {"device_id", "323456789"}, {"name", "B"}}}}}};
}

}  // namespace

class TestCtlHostileServer : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        // Pop-ups stay until a case closes them (they close themselves after 15 and 60 "seconds").
        PopupClock::setSecondMs(60000);
        QString error;
        QVERIFY2(env_.start(&error), qPrintable(error));
    }
    void init() {
        TestServerFixture& s = env_.server();
        s.controlPost("/test/reply/clear");
        s.controlPost("/test/state", {{"cafes", QJsonObject{{CtlTestEnv::kUser, normalFeed()}}},
                                      {"help_tickets", QJsonArray()},
                                      {"authz", QJsonObject()},
                                      {"invites", QJsonObject()}});
        w_ = env_.openWindow();
        QVERIFY(w_);
        QVERIFY(env_.loginAndConnect(w_.get()));
        dash_ = w_->findChild<DeviceDashboard*>();
        QVERIFY(dash_);
        QTRY_COMPARE_WITH_TIMEOUT(dash_->deviceCount(), 1, kWaitMs);
    }
    void cleanup() {
        DesktopFixture::screenshot(QStringLiteral("hostile-%1-%2")
                                       .arg(QString::fromLatin1(QTest::currentTestFunction()),
                                            QString::fromLatin1(QTest::currentDataTag())));
        w_.reset();
        env_.server().controlPost("/test/reply/clear");
        QTRY_VERIFY_WITH_TIMEOUT(env_.server().wsClient(kCtrl).isEmpty(), kWaitMs);
    }

    void cafeRepliesOverTheBound_data();
    void cafeRepliesOverTheBound();
    void tricklingReplyEndsAndRefreshGoesOn();
    void noticeFloodOpensOneWindowPerKind();
    void noticesWaitTheirTurn();

private:
    // Serves the next café lists as `stream` says (see the test server's README).
    void streamCafes(const QJsonObject& stream) {
        env_.server().controlPost("/test/reply",
                                  {{"method", "GET"}, {"path", kCafesPath}, {"stream", stream}});
    }
    bool push(const QJsonObject& message) { return pushFromServer(env_.server(), kCtrl, message); }
    template <class T>
    QList<T*> open() {
        QList<T*> out;
        for (T* d : w_->findChildren<T*>()) {
            if (d->isVisible())
                out << d;
        }
        return out;
    }
    // Closes the one open window of kind T and reads the next one's texts
    // ("none" when none opens).
    template <class T>
    QString closeAndReadNext() {
        const QList<T*> now = open<T>();
        if (now.size() != 1)
            return QStringLiteral("%1 open").arg(now.size());
        QPointer<T> shown = now.first();
        shown->close();
        if (!QTest::qWaitFor([&] { return !shown; }, kWaitMs))
            return QStringLiteral("did not close");
        QTest::qWait(300);
        const QList<T*> after = open<T>();
        return after.isEmpty() ? QStringLiteral("none") : shownTexts(after.first());
    }
    int visibleWindows() {
        int n = 0;
        for (QWidget* t : QApplication::topLevelWidgets())
            n += t->isVisible() ? 1 : 0;
        return n;
    }
    // Pushes a notice that only writes the log and waits for that line: every
    // notice pushed before it has been handled.
    bool sentinel() {
        const QString name = QStringLiteral("sentinel-%1").arg(++sentinels_);
        push(notice("assist_invite_result", {{"result", "accepted"}, {"name", name}}));
        return QTest::qWaitFor([&] { return env_.logText().contains(name); }, kWaitMs);
    }

    CtlTestEnv env_;
    std::unique_ptr<CtlWindow> w_;
    DeviceDashboard* dash_ = nullptr;
    int sentinels_ = 0;
};

// ---- REST bodies ----

void TestCtlHostileServer::cafeRepliesOverTheBound_data() {
    QTest::addColumn<QJsonObject>("stream");
    QTest::addColumn<bool>("refused");
    QTest::addColumn<int>("devices");  // on the dashboard afterwards
    const QString cafeStart = QStringLiteral("[{\"id\":7,\"name\":\"");
    const QString cafeEnd = QStringLiteral(
        "\",\"perm_remote\":true,\"devices\":[{\"id\":1,\"device_id\":\"223456789\","
        "\"name\":\"A\"},{\"id\":2,\"device_id\":\"323456789\",\"name\":\"B\"}]}]");
    // JSON whitespace: a valid (empty) list, however long, were it read whole.
    QTest::newRow("320 MB without length")
        << QJsonObject{{"prefix", "["}, {"fill", " "}, {"fill_bytes", 320e6}, {"suffix", "]"}}
        << true << 1;
    QTest::newRow("320 MB announced") << QJsonObject{{"prefix", "["},
                                                     {"fill", " "},
                                                     {"fill_bytes", 320e6},
                                                     {"suffix", "]"},
                                                     {"length", true}}
                                      << true << 1;
    QTest::newRow("café name of 64 MiB") << QJsonObject{{"prefix", cafeStart},
                                                        {"fill", "a"},
                                                        {"fill_bytes", 64.0 * 1024 * 1024},
                                                        {"suffix", cafeEnd},
                                                        {"length", true}}
                                         << true << 1;
    QTest::newRow("just over the bound without length")
        << QJsonObject{{"prefix", "["},
                       {"fill", " "},
                       {"fill_bytes", double(RestClient::kMaxBodyBytes - 1)},
                       {"suffix", "]"}}
        << true << 1;
    // Legitimate: a long reply within the bound, with or without its length.
    QTest::newRow("café name of 1 MiB") << QJsonObject{{"prefix", cafeStart},
                                                       {"fill", "a"},
                                                       {"fill_bytes", 1024.0 * 1024},
                                                       {"suffix", cafeEnd},
                                                       {"length", true}}
                                        << false << 2;
    const QByteArray list = QJsonDocument(twoDeviceFeed()).toJson(QJsonDocument::Compact);
    QTest::newRow("16 MiB exactly, without length")
        << QJsonObject{{"prefix", ""},
                       {"fill", " "},
                       {"fill_bytes", double(RestClient::kMaxBodyBytes - list.size())},
                       {"suffix", QString::fromUtf8(list)}}
        << false << 2;
}

void TestCtlHostileServer::cafeRepliesOverTheBound() {
    QFETCH(QJsonObject, stream);
    QFETCH(bool, refused);
    QFETCH(int, devices);
    // Only this case's refresh: one request, counted.
    CtlTestEnv::dashboardRefresh(w_.get())->stop();
    streamCafes(stream);
    const int before = env_.requestCount(kCafesPath);
    ResidentMemory memory;
    memory.mark();
    QElapsedTimer clock;
    clock.start();
    w_->refreshCafes();
    const QString failure = QStringLiteral("加载企业失败:网络错误：服务器回复超过 16 MiB，已拒绝");
    QVERIFY(QTest::qWaitFor(
        [&] { return CtlTestEnv::statusMessage(w_.get()) == failure || dash_->deviceCount() != 1; },
        600000));
    qInfo("ended after %lld ms, peak rose %lld MiB, status \"%s\"", clock.elapsed(),
          memory.riseKb() / 1024, qPrintable(CtlTestEnv::statusMessage(w_.get())));
    QCOMPARE(env_.requestCount(kCafesPath), before + 1);
    QCOMPARE(dash_->deviceCount(), devices);
    QCOMPARE(CtlTestEnv::statusMessage(w_.get()) == failure, refused);
    // The bound, the copies of its pieces and the parse of what is taken; a
    // body read whole raised the peak by about a gigabyte here.
    QVERIFY2(memory.riseKb() < kMaxPeakRiseKb, qPrintable(QString::number(memory.riseKb())));
    if (refused)
        QVERIFY(env_.logText().contains(QStringLiteral("服务器回复超过 16 MiB，已拒绝")));
}

// One byte every 5 s never trips the transfer time-out (it counts silence):
// the request ends after the total bound with its reason, and the 10 s refresh
// sends the next one; once the server answers again, the list is loaded.
void TestCtlHostileServer::tricklingReplyEndsAndRefreshGoesOn() {
    streamCafes({{"prefix", "["},
                 {"fill", " "},
                 {"fill_bytes", 1e6},
                 {"chunk_bytes", 1},
                 {"interval_ms", 5000}});
    const int before = env_.requestCount(kCafesPath);
    QElapsedTimer clock;
    clock.start();
    w_->refreshCafes();
    const QString failure = QStringLiteral("加载企业失败:网络错误：请求超过 60 秒未完成");
    const int bound = RestClient::kTotalTimeoutMs;
    QVERIFY2(QTest::qWaitFor([&] { return CtlTestEnv::statusMessage(w_.get()) == failure; },
                             bound + kWaitMs),
             qPrintable(QStringLiteral("%1 requests in %2 ms, status \"%3\"")
                            .arg(env_.requestCount(kCafesPath) - before)
                            .arg(clock.elapsed())
                            .arg(CtlTestEnv::statusMessage(w_.get()))));
    qInfo("the trickled request ended after %lld ms", clock.elapsed());
    QVERIFY2(clock.elapsed() >= bound * 9 / 10, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(env_.logText().contains(QStringLiteral("请求超过 60 秒未完成")));
    // The refresh goes on (every 10 s), each request held up again.
    QVERIFY(QTest::qWaitFor([&] { return env_.requestCount(kCafesPath) >= before + 2; }, kWaitMs));
    // The server answers again: the next refresh loads the list.
    env_.server().controlPost("/test/reply/clear");
    env_.server().controlPost("/test/state",
                              {{"cafes", QJsonObject{{CtlTestEnv::kUser, twoDeviceFeed()}}}});
    QTRY_COMPARE_WITH_TIMEOUT(dash_->deviceCount(), 2, bound + kWaitMs);
}

// ---- Notices ----

// 300 tickets, 300 approval requests and 300 invitations, each with its own id,
// as fast as the server sends them: one window of each kind, the rest wait.
void TestCtlHostileServer::noticeFloodOpensOneWindowPerKind() {
    const int windowsBefore = visibleWindows();
    for (int i = 1; i <= 300; ++i) {
        QVERIFY(push(notice("help_notify", {{"id", i},
                                            {"status", "waiting"},
                                            {"cafe_name", "店"},
                                            {"device_name", QStringLiteral("机%1").arg(i)},
                                            {"fault_type", "黑屏"}})));
        QVERIFY(push(notice("authz_notify",
                            {{"id", 1000 + i}, {"operator_name", QStringLiteral("甲%1").arg(i)}})));
        QVERIFY(push(notice("assist_invite", {{"invite_id", 2000 + i},
                                              {"inviter_name", QStringLiteral("乙%1").arg(i)}})));
    }
    QVERIFY(sentinel());
    QTest::qWait(500);
    DesktopFixture::screenshot(QStringLiteral("notice-flood"));
    const int opened = visibleWindows() - windowsBefore;
    qInfo("900 notices: %d windows open, %d ticket pop-ups, %d approval dialogs, %d invitations",
          opened, int(open<TicketPopup>().size()), int(open<ApprovalDialog>().size()),
          int(open<IncomingInviteDialog>().size()));
    QVERIFY2(opened <= 3, qPrintable(QString::number(opened)));
    QCOMPARE(open<TicketPopup>().size(), 1);
    QCOMPARE(open<ApprovalDialog>().size(), 1);
    QCOMPARE(open<IncomingInviteDialog>().size(), 1);
    // The first of each, with its own texts.
    QVERIFY(shownTexts(open<TicketPopup>().first()).contains(QStringLiteral("机1")));
    QVERIFY(shownTexts(open<ApprovalDialog>().first()).contains(QStringLiteral("甲1")));
    QVERIFY(shownTexts(open<IncomingInviteDialog>().first()).contains(QStringLiteral("乙1")));
}

// A closed window makes room for the next of its kind; a notice with an id
// already open or waiting adds no window; one that moved on stops waiting.
void TestCtlHostileServer::noticesWaitTheirTurn() {
    QVERIFY(push(notice("authz_notify", {{"id", 11}, {"operator_name", "甲11"}})));
    QVERIFY(push(notice("authz_notify", {{"id", 12}, {"operator_name", "甲12"}})));
    QVERIFY(push(notice("authz_notify", {{"id", 11}, {"operator_name", "甲11"}})));
    QVERIFY(push(notice("authz_notify", {{"id", 12}, {"operator_name", "甲12"}})));
    QVERIFY(push(notice("authz_notify", {{"id", 13}, {"operator_name", "甲13"}})));
    QVERIFY(push(notice("assist_invite", {{"invite_id", 21}, {"inviter_name", "乙21"}})));
    QVERIFY(push(notice("assist_invite", {{"invite_id", 21}, {"inviter_name", "乙21"}})));
    QVERIFY(push(notice("assist_invite", {{"invite_id", 22}, {"inviter_name", "乙22"}})));
    const QJsonObject ticket{{"status", "waiting"}, {"cafe_name", "店"}, {"fault_type", "黑屏"}};
    for (int id : {31, 32, 33}) {
        QJsonObject t = ticket;
        t.insert("id", id);
        t.insert("device_name", QStringLiteral("机%1").arg(id));
        QVERIFY(push(notice("help_notify", t)));
    }
    QJsonObject taken = ticket;
    taken.insert("id", 32);
    taken.insert("status", "handling");
    QVERIFY(push(notice("help_notify", taken)));
    QVERIFY(sentinel());

    QCOMPARE(open<ApprovalDialog>().size(), 1);
    QVERIFY(shownTexts(open<ApprovalDialog>().first()).contains(QStringLiteral("甲11")));
    QVERIFY(closeAndReadNext<ApprovalDialog>().contains(QStringLiteral("甲12")));
    QVERIFY(closeAndReadNext<ApprovalDialog>().contains(QStringLiteral("甲13")));
    QCOMPARE(closeAndReadNext<ApprovalDialog>(), QStringLiteral("none"));

    QVERIFY(shownTexts(open<IncomingInviteDialog>().first()).contains(QStringLiteral("乙21")));
    QVERIFY(closeAndReadNext<IncomingInviteDialog>().contains(QStringLiteral("乙22")));
    QCOMPARE(closeAndReadNext<IncomingInviteDialog>(), QStringLiteral("none"));

    // Ticket 32 was taken while it waited: 33 comes after 31.
    QVERIFY(shownTexts(open<TicketPopup>().first()).contains(QStringLiteral("机31")));
    QVERIFY(closeAndReadNext<TicketPopup>().contains(QStringLiteral("机33")));
    QCOMPARE(closeAndReadNext<TicketPopup>(), QStringLiteral("none"));
}

VEXORA_TEST_DESKTOP_MAIN(TestCtlHostileServer)
#include "tst_CtlHostileServer.moc"
