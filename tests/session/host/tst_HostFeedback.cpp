// The host's handlers of viewer reports on an injected steady clock: keyframe
// requests, latency echoes, quality, view size and latency reports.
#include "session/host/HostFeedback.h"
#include "tests/support/TestMain.h"

#include <QJsonDocument>
#include <QtTest>

using namespace vexora;

namespace {

QJsonObject json(const QByteArray& text) {
    return QJsonDocument::fromJson(text).object();
}

}  // namespace

class TestHostFeedback : public QObject {
    Q_OBJECT
private slots:
    void init();
    void nacks_data();
    void nacks();
    void latPong_data();
    void latPong();
    void quality_data();
    void quality();
    void viewSize_data();
    void viewSize();
    void latReport();

private:
    std::unique_ptr<HostFeedback> feedback_;
    std::int64_t now_ = 0;
    std::uint64_t encoded_ = 0;
    int keyframes_ = 0;
    int boosts_ = 0;
    std::uint32_t limit_ = 0xFFFFFFFF;
    QStringList log_;
};

void TestHostFeedback::init() {
    now_ = 100000;
    encoded_ = 0;
    keyframes_ = 0;
    boosts_ = 0;
    limit_ = 0xFFFFFFFF;
    log_.clear();
    HostFeedback::Hooks h;
    h.clock = [this] { return now_; };
    h.log = [this](const QString& line) { log_ << line; };
    h.forceKeyframe = [this] { ++keyframes_; };
    h.boostRedundancy = [this] { ++boosts_; };
    h.encodedFrames = [this] { return encoded_; };
    h.viewSizeLimit = [this](std::uint32_t limit) { limit_ = limit; };
    feedback_ = std::make_unique<HostFeedback>(std::move(h));
}

void TestHostFeedback::nacks_data() {
    // Each step "id@ms"; the keyframes and boosts that follow.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<quint64>("encoded");
    QTest::addColumn<int>("keyframes");
    QTest::addColumn<int>("boosts");
    QTest::newRow("same id twice: the second is ignored")
        << QStringList{"7@0", "7@2000"} << quint64(10) << 1 << 1;
    QTest::newRow("after eight other ids 7 counts again")
        << QStringList{"7@0",    "1@1000", "2@2000", "3@3000", "4@4000",
                       "5@5000", "6@6000", "8@7000", "9@8000", "7@9000"}
        << quint64(0) << 10 << 0;
    QTest::newRow("seven other ids keep 7 filtered")
        << QStringList{"7@0",    "1@1000", "2@2000", "3@3000", "4@4000",
                       "5@5000", "6@6000", "8@7000", "7@9000"}
        << quint64(0) << 8 << 0;
    QTest::newRow("id 0 is never filtered")
        << QStringList{"0@0", "0@1000", "0@2000"} << quint64(0) << 3 << 0;
    QTest::newRow("0, 300 and 900 ms: keyframes at 0 and 900, every one boosts")
        << QStringList{"1@0", "2@300", "3@900"} << quint64(10) << 2 << 3;
    QTest::newRow("nine frames encoded: no boost") << QStringList{"1@0"} << quint64(9) << 1 << 0;
    QTest::newRow("799 ms is too soon, 800 is not")
        << QStringList{"0@0", "0@799", "0@800"} << quint64(0) << 2 << 0;
}

void TestHostFeedback::nacks() {
    QFETCH(QStringList, steps);
    QFETCH(quint64, encoded);
    QFETCH(int, keyframes);
    QFETCH(int, boosts);
    encoded_ = encoded;
    const std::int64_t start = now_;
    for (const QString& step : steps) {
        now_ = start + step.section(QLatin1Char('@'), 1).toLongLong();
        feedback_->onNack(step.section(QLatin1Char('@'), 0, 0).toUInt());
    }
    QCOMPARE(keyframes_, keyframes);
    QCOMPARE(boosts_, boosts);
}

void TestHostFeedback::latPong_data() {
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<int>("rtt");
    // The probe sent before the answer, and whether the answer takes it out.
    QTest::addColumn<qint64>("pingAt");
    QTest::addColumn<bool>("returned");
    QTest::newRow("fresh echo") << QByteArray(R"({"t":99960})") << 40 << qint64(99960) << true;
    QTest::newRow("just now") << QByteArray(R"({"t":100000})") << 0 << qint64(100000) << true;
    QTest::newRow("9999 ms old") << QByteArray(R"({"t":90001})") << 9999 << qint64(90001) << true;
    // Too late to be a sample, but its probe is answered.
    QTest::newRow("10000 ms old") << QByteArray(R"({"t":90000})") << -1 << qint64(90000) << true;
    QTest::newRow("older than the probe out")
        << QByteArray(R"({"t":99000})") << 1000 << qint64(99960) << false;
    QTest::newRow("in the future") << QByteArray(R"({"t":100001})") << -1 << qint64(99960) << false;
    QTest::newRow("zero") << QByteArray(R"({"t":0})") << -1 << qint64(99960) << false;
    QTest::newRow("missing") << QByteArray(R"({})") << -1 << qint64(99960) << false;
    QTest::newRow("1e300") << QByteArray(R"({"t":1e300})") << -1 << qint64(99960) << false;
    QTest::newRow("-1e300") << QByteArray(R"({"t":-1e300})") << -1 << qint64(99960) << false;
    QTest::newRow("a string") << QByteArray(R"({"t":"99960"})") << -1 << qint64(99960) << false;
    QTest::newRow("fraction truncated")
        << QByteArray(R"({"t":99960.9})") << 40 << qint64(99960) << true;
}

void TestHostFeedback::latPong() {
    QFETCH(QByteArray, payload);
    QFETCH(int, rtt);
    QFETCH(qint64, pingAt);
    QFETCH(bool, returned);
    feedback_->latPingSent(pingAt);
    QCOMPARE(feedback_->oldestUnansweredPingMs(), pingAt);
    feedback_->onLatPong(json(payload));
    QCOMPARE(feedback_->oldestUnansweredPingMs(), returned ? -1 : pingAt);
    QCOMPARE(feedback_->relayRttMs.load(), rtt);
    QCOMPARE(feedback_->relayRttAtMs.load(), rtt < 0 ? 0 : now_);
    // Only an echo taken counts as the primary's answer, whose silence since
    // then reads as a stalled relay.
    now_ += RelayProbe::kSilenceMs + 1;
    feedback_->latPingSent(now_);
    QCOMPARE(feedback_->relayStalled(), rtt >= 0);
    // A new primary has not answered yet.
    feedback_->primaryChanged();
    QVERIFY(!feedback_->relayStalled());
}

void TestHostFeedback::quality_data() {
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("stored");
    QTest::addColumn<QString>("line");
    QTest::newRow("1") << 1 << 1 << "🎛 画质偏好 → 高清优先";
    QTest::newRow("2") << 2 << 2 << "🎛 画质偏好 → 流畅优先";
    QTest::newRow("3") << 3 << 3 << "🎛 画质偏好 → 均衡";
    QTest::newRow("4") << 4 << 4 << "🎛 画质偏好 → 极致";
    QTest::newRow("7 is smooth") << 7 << 2 << "🎛 画质偏好 → 流畅优先";
    QTest::newRow("0 is smooth") << 0 << 2 << "🎛 画质偏好 → 流畅优先";
}

void TestHostFeedback::quality() {
    QFETCH(int, mode);
    QFETCH(int, stored);
    QFETCH(QString, line);
    feedback_->onQualityMode(mode);
    QCOMPARE(feedback_->hostQualityMode.load(), stored);
    QVERIFY(feedback_->qualityChanged.exchange(false));
    QCOMPARE(log_, QStringList{line});
}

void TestHostFeedback::viewSize_data() {
    QTest::addColumn<int>("w");
    QTest::addColumn<int>("h");
    QTest::addColumn<quint32>("limit");
    QTest::addColumn<QString>("line");
    QTest::newRow("640x360") << 640 << 360 << quint32(640u << 16 | 360u)
                             << "🖼 控制端显示区域 640×360 → 输出不超过该尺寸";
    QTest::newRow("clamped") << 20000 << -5 << quint32(16383u << 16)
                             << "🖼 控制端显示区域 16383×0 → 输出不超过该尺寸";
    QTest::newRow("no limit") << 0 << 0 << quint32(0)
                              << "🖼 控制端 1:1/放大显示 → 输出不限尺寸";
    QTest::newRow("negative width lifts it")
        << -1 << 500 << quint32(500) << "🖼 控制端 1:1/放大显示 → 输出不限尺寸";
}

void TestHostFeedback::viewSize() {
    QFETCH(int, w);
    QFETCH(int, h);
    QFETCH(quint32, limit);
    QFETCH(QString, line);
    feedback_->onViewSize(w, h);
    QCOMPARE(feedback_->viewSizeLimit.load(), limit);
    QCOMPARE(limit_, limit);
    QCOMPARE(log_, QStringList{line});
}

void TestHostFeedback::latReport() {
    feedback_->onLatReport(json(R"({"avg":42.7,"max":1e300,"n":12})"));
    feedback_->onLatReport(json(R"({})"));
    QCOMPARE(log_, (QStringList{"⏱ 控制端实测 操作→画面 平均 42ms 最大 0ms（12 样本）",
                                "⏱ 控制端实测 操作→画面 平均 0ms 最大 0ms（0 样本）"}));
}

VEXORA_TEST_MAIN(TestHostFeedback)
#include "tst_HostFeedback.moc"
