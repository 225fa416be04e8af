// Password guessing against the agent window's hub through the real test
// server, callers scripted as bare signalling clients and the hub's steady
// clock moved by the test: a caller's lock-out and its doubling, callers left
// alone by another's lock-out, the bound across callers, the right password
// accepted again once a lock-out is over, and the owner let in while an
// attacker rotates through a thousand caller ids.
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
const QString kWrong = QStringLiteral("wrong_password");
const QString kLocked = QStringLiteral("too_many_attempts");

}  // namespace

class TestSessionHubGuesses : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void lockOutDoublesAndEnds();
    void guessesAcrossCallersAreBounded();
    void ownerGetsInWhileIdsRotate();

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
    // Locked out: the right password is refused too, with the lock-out's own
    // reason, and neither call is logged again.
    QCOMPARE(call(*g, kPassword), kLocked);
    QCOMPARE(call(*g, QStringLiteral("guess-x")), kLocked);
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
    QCOMPARE(call(*g, kPassword), kLocked);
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
            QCOMPARE(call(*guessers.back(), QStringLiteral("guess-%1").arg(k)), kWrong);
    }
    QCOMPARE(rec_->logCount(QStringLiteral("🔒 密码错误过于频繁")), 1);
    // The guessers wait for the bucket, and are told so, without a line: the
    // late guessers' own lines may already be left out of the log, since
    // callers outside the session share one budget of lines.
    const int linesBefore = callLines(guessers.back()->id());
    QVERIFY(linesBefore <= perCaller);
    QCOMPARE(call(*guessers.back(), kPassword), kLocked);
    QCOMPARE(callLines(guessers.back()->id()), linesBefore);
    // The owner is not refused for the others' guesses.
    auto owner = caller('O');
    QVERIFY(owner);
    QCOMPARE(call(*owner, kPassword), QString());
    now_ += PasswordGuessLimiter::kRefillMs;
    QCOMPARE(call(*guessers.back(), kPassword), QString());
    QCOMPARE(rec_->started.size(), 2);
    QCOMPARE(rec_->logCount(QStringLiteral("🔒")), 1);
}

void TestSessionHubGuesses::ownerGetsInWhileIdsRotate() {
    // An attacker with a thousand ids, one wrong call a second, round and
    // round. The ids are written by the test server's own hand (it stands for
    // a thousand connections); the rest is the real path.
    constexpr int kIds = 1000;
    const QString self = signalingOf(agent_)->deviceId();
    int sent = 0;
    int marks = 0;
    auto attack = [&](int count) {
        for (int i = 0; i < count; ++i, ++sent) {
            now_ += 1000;
            const QString id = QStringLiteral("R%1").arg(sent % kIds, 8, 10, QLatin1Char('0'));
            if (!pushFromServer(env_.server(), self,
                                {{"type", "call"},
                                 {"from", id},
                                 {"mode", "file"},
                                 {"password", QStringLiteral("guess-%1").arg(sent)},
                                 {"call_id", QString::number(1700000100000LL + sent)}}))
                return false;
        }
        // Its length tells this mark from the ones before.
        const QString mark = QStringLiteral("mark") + QString(++marks, QLatin1Char('x'));
        return pushFromServer(env_.server(), self, {{"type", "push_msg"}, {"text", mark}}) &&
               rec_->waitPushLogged(QString(), mark, 120000);
    };
    // A round and a half: every id has guessed, half of them twice.
    QVERIFY(attack(kIds * 3 / 2));
    QVERIFY(rec_->logged(QStringLiteral("🔒 密码错误过于频繁")));
    QVERIFY(rec_->started.isEmpty());

    // The owner gets in at once.
    auto owner = caller('O');
    QVERIFY(owner);
    QCOMPARE(call(*owner, kPassword), QString());
    // The owner at another desk mistypes once: told why it is refused, and let
    // in within a lock-out's bound while the attack goes on.
    auto typo = caller('T');
    QVERIFY(typo);
    QCOMPARE(call(*typo, QStringLiteral("Pw-8")), kWrong);
    const std::int64_t mistyped = now_;
    QString answer = call(*typo, kPassword);
    QCOMPARE(answer, kLocked);
    while (!answer.isEmpty() && now_ - mistyped <= PasswordGuessLimiter::kMaxLockMs) {
        QVERIFY(attack(60));
        answer = call(*typo, kPassword);
        QVERIFY2(answer.isEmpty() || answer == kLocked, qPrintable(answer));
    }
    QCOMPARE(answer, QString());
    QCOMPARE(rec_->started.size(), 2);
    qInfo("the mistyping owner got in after %lld s", qint64((now_ - mistyped) / 1000));
}

VEXORA_TEST_GUI_MAIN(TestSessionHubGuesses)
#include "tst_SessionHubGuesses.moc"
