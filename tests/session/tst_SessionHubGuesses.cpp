// Password guessing against the agent window's hub through the real test
// server, callers scripted as bare signalling clients and the hub's steady
// clock moved by the test: a caller's lock-out and its doubling, callers left
// alone by another's lock-out, the bound across callers, and the right
// password accepted again once a lock-out is over.
#include "session/SessionHub.h"
#include "tests/session/fixtures/HubRecorder.h"
#include "tests/session/fixtures/HubTestEnv.h"
#include "tests/support/TestMain.h"

#include <QtTest>

#include <cstdint>

using namespace vexora;
using namespace vexora::test;

namespace {

const QString kPassword = QStringLiteral("Pw-7");

}  // namespace

class TestSessionHubGuesses : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void lockOutDoublesAndEnds();
    void guessesAcrossCallersAreBounded();

private:
    // `caller` calls the agent with `password`: "" when accepted (the session
    // is ended again at once), else the refusal's reason.
    QString call(SignalPeer& caller, const QString& password);
    std::unique_ptr<SignalPeer> caller(char prefix);
    // The hub's lines of `caller`'s calls ("📞 来电 <id>").
    int callLines(const QString& caller) const;

    HubTestEnv env_;
    ProgramWindow<AgentWindow> agent_;
    SessionHub* hub_ = nullptr;
    std::unique_ptr<HubRecorder> rec_;
    std::int64_t now_ = 1000000;
    int calls_ = 0;
};

void TestSessionHubGuesses::initTestCase() {
    QString error;
    QVERIFY2(env_.start(&error), qPrintable(error));
}

void TestSessionHubGuesses::init() {
    agent_ = env_.agent(env_.nextId('A'));
    QVERIFY(agent_);
    hub_ = hubOf(agent_);
    hub_->setAccessPolicy(true, kPassword);
    hub_->setSteadyClock([this] { return now_; });
    rec_ = std::make_unique<HubRecorder>(hub_);
}

void TestSessionHubGuesses::cleanup() {
    rec_.reset();
    HubTestEnv::finish(hub_);
    agent_.reset();
}

std::unique_ptr<SignalPeer> TestSessionHubGuesses::caller(char prefix) {
    return env_.peer(env_.nextId(prefix));
}

QString TestSessionHubGuesses::call(SignalPeer& caller, const QString& password) {
    const QString callId = QString::number(1700000001000LL + ++calls_);
    caller.send(QStringLiteral("call"), {{"to", signalingOf(agent_)->deviceId()},
                                         {"mode", "file"},
                                         {"password", password},
                                         {"from_name", "guess"},
                                         {"call_id", callId}});
    const QJsonObject reply = caller.waitFor(
        QStringLiteral("call_response"),
        [&](const QJsonObject& m) { return m.value("call_id").toString() == callId; });
    if (reply.isEmpty())
        return QStringLiteral("<no answer>");
    if (reply.value("accepted").toBool()) {
        HubTestEnv::finish(hub_);
        return QString();
    }
    return reply.value("reason").toString();
}

int TestSessionHubGuesses::callLines(const QString& caller) const {
    return rec_->logCount(QStringLiteral("📞 来电 ") + caller);
}

void TestSessionHubGuesses::lockOutDoublesAndEnds() {
    auto g = caller('G');
    auto h = caller('H');
    QVERIFY(g && h);
    const QString wrong = QStringLiteral("wrong_password");
    for (int i = 0; i < PasswordGuessLimiter::kFreeFailures; ++i)
        QCOMPARE(call(*g, QStringLiteral("guess-%1").arg(i)), wrong);
    const QString firstLock = QStringLiteral("🔒 %1 密码多次错误，10 秒内拒绝其呼叫").arg(g->id());
    QCOMPARE(rec_->logCount(firstLock), 1);
    // Locked out: the right password is refused too, and neither call is logged again.
    QCOMPARE(call(*g, kPassword), wrong);
    QCOMPARE(call(*g, QStringLiteral("guess-x")), wrong);
    QCOMPARE(callLines(g->id()), PasswordGuessLimiter::kFreeFailures);
    QCOMPARE(rec_->logCount(QStringLiteral("🔒")), 1);
    // Another caller gets in meanwhile.
    QCOMPARE(call(*h, kPassword), QString());
    QCOMPARE(rec_->started.size(), 1);

    // Over: one more wrong password locks out for twice as long.
    now_ += 10000;
    QCOMPARE(call(*g, QStringLiteral("guess-y")), wrong);
    QCOMPARE(rec_->logCount(QStringLiteral("🔒 %1 密码多次错误，20 秒内拒绝其呼叫").arg(g->id())),
             1);
    now_ += 19999;
    QCOMPARE(call(*g, kPassword), wrong);
    now_ += 1;
    QCOMPARE(call(*g, kPassword), QString());
    QCOMPARE(rec_->started.size(), 2);
    QCOMPARE(rec_->logCount(QStringLiteral("🔒")), 2);
    // The right password forgot the guesses: one mistyped try is not locked out.
    QCOMPARE(call(*g, QStringLiteral("guess-z")), wrong);
    QCOMPARE(call(*g, kPassword), QString());
    QCOMPARE(rec_->logCount(QStringLiteral("🔒")), 2);
}

void TestSessionHubGuesses::guessesAcrossCallersAreBounded() {
    // Each caller stops short of its own lock-out; together they empty the bucket.
    const int perCaller = PasswordGuessLimiter::kFreeFailures - 1;
    const int callers = PasswordGuessLimiter::kBurst / perCaller;
    QCOMPARE(callers * perCaller, PasswordGuessLimiter::kBurst);
    std::vector<std::unique_ptr<SignalPeer>> guessers;
    for (int i = 0; i < callers; ++i) {
        guessers.push_back(caller('G'));
        QVERIFY(guessers.back());
        for (int k = 0; k < perCaller; ++k)
            QCOMPARE(call(*guessers.back(), QStringLiteral("guess-%1").arg(k)),
                     QStringLiteral("wrong_password"));
    }
    QCOMPARE(rec_->logCount(QStringLiteral("🔒 密码错误过于频繁，暂停核对所有来电的密码")), 1);
    auto owner = caller('O');
    QVERIFY(owner);
    QCOMPARE(call(*owner, kPassword), QStringLiteral("wrong_password"));
    QCOMPARE(callLines(owner->id()), 0);
    now_ += PasswordGuessLimiter::kRefillMs;
    QCOMPARE(call(*owner, kPassword), QString());
    QCOMPARE(rec_->started.size(), 1);
    QCOMPARE(rec_->logCount(QStringLiteral("🔒")), 1);
}

VEXORA_TEST_GUI_MAIN(TestSessionHubGuesses)
#include "tst_SessionHubGuesses.moc"
