// The host's handlers of viewer reports on an injected steady clock: keyframe
// requests, latency echoes, quality, view size and latency reports. The
// window's wake is a recorded due time that the cases fire as their clock
// passes it, as the host's timer would.
#include "session/host/HostFeedback.h"
#include "tests/support/TestMain.h"

#include <QJsonDocument>
#include <QtTest>

using namespace vexora;

namespace {

// Parses a payload literal. Invalid or non-object text yields an empty object.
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
    void requestInsideTheWindowIsKept_data();
    void requestInsideTheWindowIsKept();
    void latPong_data();
    void latPong();
    void quality_data();
    void quality();
    void viewSize_data();
    void viewSize();
    void latReport();

private:
    // Moves the clock to `ms`, first firing the wake and letting the keyframe
    // of a grant leave at their times on the way.
    void advanceTo(std::int64_t ms);
    // Runs "id@ms" requests, "k@ms" keyframes of other causes and "w@ms" early
    // wakes from `start`, then the clock on to 5 s past the last step; the
    // granted keyframes' times, relative to `start`.
    QList<qint64> run(const QStringList& steps, std::int64_t start);

    // Rebuilt by init() for each test function and data row, so no state carries from one row to
    // the next.
    std::unique_ptr<HostFeedback> feedback_;
    std::int64_t now_ = 0;
    // What the encodedFrames hook reports. The nacks rows show that a boost needs at least 10.
    std::uint64_t encoded_ = 0;
    // Counts forceKeyframe calls; grantedAt_ holds the clock at each one.
    int keyframes_ = 0;
    QList<qint64> grantedAt_;
    std::int64_t wakeAt_ = -1;       // -1: no wake asked for
    std::int64_t keyLeavesAt_ = -1;  // the pipeline's keyframe for the last grant
    // Time the last keyframe of any cause left. When a granted keyframe leaves, advanceTo sets
    // this and forcedSentMs_ together, while a "k" step sets only this one.
    std::int64_t keySentMs_ = 0;
    std::int64_t forcedSentMs_ = 0;
    int boosts_ = 0;
    // Last value passed to the viewSizeLimit hook. The all-ones start shows when the hook was
    // never called.
    std::uint32_t limit_ = 0xFFFFFFFF;
    QStringList log_;
};

// QtTest calls this before each test function and each data row. The clock starts at 100000 ms,
// the time latPong's echo values are written against.
void TestHostFeedback::init() {
    now_ = 100000;
    encoded_ = 0;
    keyframes_ = 0;
    grantedAt_.clear();
    wakeAt_ = -1;
    keyLeavesAt_ = -1;
    keySentMs_ = 0;
    forcedSentMs_ = 0;
    boosts_ = 0;
    limit_ = 0xFFFFFFFF;
    log_.clear();
    HostFeedback::Hooks h;
    h.clock = [this] { return now_; };
    h.log = [this](const QString& line) { log_ << line; };
    h.forceKeyframe = [this] {
        ++keyframes_;
        grantedAt_ << now_;
        // The next captured frame, encoded and sent.
        keyLeavesAt_ = now_ + 25;
    };
    h.lastKeyframeSentMs = [this] { return keySentMs_; };
    h.lastForcedKeyframeSentMs = [this] { return forcedSentMs_; };
    // Checks that each requested wake lies in (0, kNackKeyframeGapMs] and stores it as an absolute
    // due time. A later request replaces an earlier one.
    h.wakeAfter = [this](std::int64_t ms) {
        QVERIFY(ms > 0 && ms <= HostFeedback::kNackKeyframeGapMs);
        wakeAt_ = now_ + ms;
    };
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
    // An id seen once is still filtered 2 s later. A boost needs at least 10 encoded frames, as
    // the 9-frame row shows.
    QTest::newRow("same id twice: the second is ignored")
        << QStringList{"7@0", "7@2000"} << quint64(10) << 1 << 1;
    // The filter holds the last eight distinct ids: after eight others, 7 counts again, but after
    // seven it is still filtered.
    QTest::newRow("after eight other ids 7 counts again")
        << QStringList{"7@0",    "1@1000", "2@2000", "3@3000", "4@4000",
                       "5@5000", "6@6000", "8@7000", "9@8000", "7@9000"}
        << quint64(0) << 10 << 0;
    QTest::newRow("seven other ids keep 7 filtered")
        << QStringList{"7@0",    "1@1000", "2@2000", "3@3000", "4@4000",
                       "5@5000", "6@6000", "8@7000", "7@9000"}
        << quint64(0) << 8 << 0;
    // Id 0 is exempt from the filter, and requests 1 s apart each get a keyframe because each
    // comes after the previous window.
    QTest::newRow("id 0 is never filtered")
        << QStringList{"0@0", "0@1000", "0@2000"} << quint64(0) << 3 << 0;
    // Trace: the grant at 0 has its keyframe leave at 25, so the window ends at 825. The 300 ms
    // request waits until then. That keyframe leaves at 850, so the 900 ms request waits until
    // 1650.
    QTest::newRow("0, 300 and 900 ms: keyframes at 0, 825 and 1650, every one boosts")
        << QStringList{"1@0", "2@300", "3@900"} << quint64(10) << 3 << 3;
    QTest::newRow("nine frames encoded: no boost") << QStringList{"1@0"} << quint64(9) << 1 << 0;
    // Both later requests fall inside the window that ends at 825 and are served by one keyframe
    // there.
    QTest::newRow("799 and 800 ms: one keyframe when the window ends")
        << QStringList{"0@0", "0@799", "0@800"} << quint64(0) << 2 << 0;
}

void TestHostFeedback::nacks() {
    QFETCH(QStringList, steps);
    QFETCH(quint64, encoded);
    QFETCH(int, keyframes);
    QFETCH(int, boosts);
    encoded_ = encoded;
    run(steps, now_);
    QCOMPARE(keyframes_, keyframes);
    QCOMPARE(boosts_, boosts);
}

void TestHostFeedback::advanceTo(std::int64_t ms) {
    for (;;) {
        // Takes only events due by `ms`; -1 means nothing pending or not yet due.
        const std::int64_t wake = wakeAt_ >= 0 && wakeAt_ <= ms ? wakeAt_ : -1;
        const std::int64_t key = keyLeavesAt_ >= 0 && keyLeavesAt_ <= ms ? keyLeavesAt_ : -1;
        // A departure is handled before a wake at the same time, so the wake sees that keyframe as
        // sent. A departure sets both sent times because a granted keyframe is a forced one.
        if (key >= 0 && (wake < 0 || key <= wake)) {
            now_ = key;
            keySentMs_ = key;
            forcedSentMs_ = key;
            keyLeavesAt_ = -1;
        } else if (wake >= 0) {
            now_ = wake;
            wakeAt_ = -1;
            // The wake may grant, which sets a new departure and perhaps a new wake, so the loop
            // looks again until nothing is due.
            feedback_->grantDeferred();
        } else {
            break;
        }
    }
    now_ = ms;
}

QList<qint64> TestHostFeedback::run(const QStringList& steps, std::int64_t start) {
    std::int64_t last = start;
    for (const QString& step : steps) {
        const QString what = step.section(QLatin1Char('@'), 0, 0);
        // Offsets count from `start`, and steps are expected in time order. advanceTo fires
        // everything due up to each step's time before the step acts.
        last = start + step.section(QLatin1Char('@'), 1).toLongLong();
        advanceTo(last);
        if (what == QLatin1String("k")) {
            // A keyframe of another cause moves only the any-cause sent time, not the forced one.
            keySentMs_ = now_;
        } else if (what == QLatin1String("w")) {
            feedback_->grantDeferred();
        } else {
            feedback_->onNack(what.toUInt());
        }
    }
    // Five seconds past the last step lets every deferred grant and its keyframe happen before the
    // result is read.
    advanceTo(last + 5000);
    QList<qint64> granted;
    for (const qint64 at : std::as_const(grantedAt_))
        granted << at - start;
    return granted;
}

void TestHostFeedback::requestInsideTheWindowIsKept_data() {
    // Steps as in run(); the keyframe of each grant leaves 25 ms after it, and
    // the window counts from then.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QList<qint64>>("granted");
    QTest::newRow("a loss 233 ms after a grant gets a keyframe when the window ends")
        << QStringList{"1@0", "2@233"} << QList<qint64>{0, 825};
    QTest::newRow("several requests in the window: one keyframe at its end")
        << QStringList{"1@0", "2@233", "3@384", "4@824"} << QList<qint64>{0, 825};
    // A keyframe sent after a kept request answers it, and the deferred grant is dropped. One sent
    // before the request, or in the same ms, does not.
    QTest::newRow("a keyframe that left after the request answers it")
        << QStringList{"1@0", "2@233", "k@500"} << QList<qint64>{0};
    QTest::newRow("a keyframe that left before the request does not")
        << QStringList{"1@0", "k@100", "2@233"} << QList<qint64>{0, 825};
    QTest::newRow("a keyframe in the same ms as the request does not")
        << QStringList{"1@0", "2@233", "k@233"} << QList<qint64>{0, 825};
    // The 300 ms keyframe answers the 200 ms request but not the 400 ms one, so a grant is still
    // due at 825.
    QTest::newRow("a request after that keyframe still needs one")
        << QStringList{"1@0", "2@200", "k@300", "3@400"} << QList<qint64>{0, 825};
    // The window follows the forced keyframe that left at 25, not the one at 500, so the 600 ms
    // request still waits until 825.
    QTest::newRow("a keyframe of another cause does not move the window")
        << QStringList{"1@0", "k@500", "2@600"} << QList<qint64>{0, 825};
    // The grant at 825 leaves at 850, after the 840 ms request, so it answers that request. The
    // 900 ms request came after that keyframe and waits for the next window's end, 1650.
    QTest::newRow("the granted keyframe answers a request sent before it left")
        << QStringList{"1@0", "2@100", "3@840"} << QList<qint64>{0, 825};
    QTest::newRow("a loss after the window's keyframe: the next window's end")
        << QStringList{"1@0", "2@100", "3@900"} << QList<qint64>{0, 825, 1650};
    // Requests every 300 ms get one keyframe per window, each 825 apart, because each window
    // starts 25 ms after its grant.
    QTest::newRow("a loss every 300 ms: a keyframe every 825 ms")
        << QStringList{"1@0", "2@300", "3@600", "4@900", "5@1200", "6@1500", "7@1800"}
        << QList<qint64>{0, 825, 1650, 2475};
    // An early grantDeferred before the window ends grants nothing, and the wake due at 825 still
    // grants.
    QTest::newRow("woken early: the window still holds")
        << QStringList{"1@0", "2@233", "w@790"} << QList<qint64>{0, 825};
    QTest::newRow("a wake with nothing kept grants nothing")
        << QStringList{"1@0", "w@900"} << QList<qint64>{0};
    // A request after a window's end is granted at once: 1000 is past 825, and 1900 is past 1825,
    // the end of the window that opened when the keyframe left at 1025.
    QTest::newRow("a request after the window: at once")
        << QStringList{"1@0", "2@1000", "3@1900"} << QList<qint64>{0, 1000, 1900};
    // A repeated id is filtered before the window is considered, so nothing is kept and no wake is
    // left.
    QTest::newRow("a repeated id inside the window is not kept")
        << QStringList{"1@0", "1@300"} << QList<qint64>{0};
}

// A request is only ever delayed to the window's end, and keyframes granted
// on request never come closer together than the window.
void TestHostFeedback::requestInsideTheWindowIsKept() {
    QFETCH(QStringList, steps);
    QFETCH(QList<qint64>, granted);
    // Each grant must come at least one window after the previous one, and no wake may be left
    // pending once the run is over.
    const QList<qint64> got = run(steps, now_);
    QCOMPARE(got, granted);
    for (int i = 1; i < got.size(); ++i)
        QVERIFY(got[i] - got[i - 1] >= HostFeedback::kNackKeyframeGapMs);
    QCOMPARE(wakeAt_, std::int64_t(-1));
}

void TestHostFeedback::latPong_data() {
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<int>("rtt");
    // The probe sent before the answer, and whether the answer takes it out.
    QTest::addColumn<qint64>("pingAt");
    QTest::addColumn<bool>("returned");
    // With the clock at 100000, an echo of t gives a sample of 100000 − t when the age is under
    // 10000 ms. The fraction of t is dropped, so 99960.9 also gives 40.
    QTest::newRow("fresh echo") << QByteArray(R"({"t":99960})") << 40 << qint64(99960) << true;
    QTest::newRow("just now") << QByteArray(R"({"t":100000})") << 0 << qint64(100000) << true;
    QTest::newRow("9999 ms old") << QByteArray(R"({"t":90001})") << 9999 << qint64(90001) << true;
    // Too late to be a sample, but its probe is answered.
    QTest::newRow("10000 ms old") << QByteArray(R"({"t":90000})") << -1 << qint64(90000) << true;
    // An echo older than the outstanding probe still gives a 1000 ms sample but does not answer
    // the probe sent at 99960.
    QTest::newRow("older than the probe out")
        << QByteArray(R"({"t":99000})") << 1000 << qint64(99960) << false;
    // Times in the future, zero, missing, non-numeric or out of range give no sample and leave the
    // probe unanswered.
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
    // The probe goes out first so the check after the echo shows whether the echo took it out; -1
    // means none is outstanding.
    feedback_->latPingSent(pingAt);
    QCOMPARE(feedback_->oldestUnansweredPingMs(), pingAt);
    feedback_->onLatPong(json(payload));
    QCOMPARE(feedback_->oldestUnansweredPingMs(), returned ? -1 : pingAt);
    QCOMPARE(feedback_->relayRttMs.load(), rtt);
    // A sample's time is the clock when it was taken; with no sample, it stays 0.
    QCOMPARE(feedback_->relayRttAtMs.load(), rtt < 0 ? 0 : now_);
    // Only an echo taken counts as the primary's answer, whose silence since
    // then reads as a stalled relay.
    now_ += RelayProbe::kSilenceMs + 1;
    // This probe follows a silence one ms longer than the limit. Rows without a sample, the 10000
    // ms row included, do not read as stalled.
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
    // Any mode outside 1–4 is stored and logged as 2, as 0 and 7 show.
    QTest::newRow("7 is smooth") << 7 << 2 << "🎛 画质偏好 → 流畅优先";
    QTest::newRow("0 is smooth") << 0 << 2 << "🎛 画质偏好 → 流畅优先";
}

void TestHostFeedback::quality() {
    QFETCH(int, mode);
    QFETCH(int, stored);
    QFETCH(QString, line);
    feedback_->onQualityMode(mode);
    QCOMPARE(feedback_->hostQualityMode.load(), stored);
    // exchange(false) checks that the change flag was raised and lowers it in one step.
    QVERIFY(feedback_->qualityChanged.exchange(false));
    // Exactly one log line per call.
    QCOMPARE(log_, QStringList{line});
}

void TestHostFeedback::viewSize_data() {
    QTest::addColumn<int>("w");
    QTest::addColumn<int>("h");
    QTest::addColumn<quint32>("limit");
    QTest::addColumn<QString>("line");
    // The limit packs width into the upper 16 bits and height into the lower: 640 << 16 | 360 =
    // 41943400.
    QTest::newRow("640x360") << 640 << 360 << quint32(640u << 16 | 360u)
                             << "🖼 控制端显示区域 640×360 → 输出不超过该尺寸";
    // Width clamps to 16383 and height to 0, so the packed value is 16383 << 16 with an empty low
    // half.
    QTest::newRow("clamped") << 20000 << -5 << quint32(16383u << 16)
                             << "🖼 控制端显示区域 16383×0 → 输出不超过该尺寸";
    // 0 × 0 gives limit 0 and the no-limit log line.
    QTest::newRow("no limit") << 0 << 0 << quint32(0)
                              << "🖼 控制端 1:1/放大显示 → 输出不限尺寸";
    // Width −1 clamps to 0, so the packed value is just the height, 500, while the log reports no
    // limit.
    QTest::newRow("negative width lifts it")
        << -1 << 500 << quint32(500) << "🖼 控制端 1:1/放大显示 → 输出不限尺寸";
}

void TestHostFeedback::viewSize() {
    QFETCH(int, w);
    QFETCH(int, h);
    QFETCH(quint32, limit);
    QFETCH(QString, line);
    feedback_->onViewSize(w, h);
    // The stored value and the one handed to the hook must agree.
    QCOMPARE(feedback_->viewSizeLimit.load(), limit);
    QCOMPARE(limit_, limit);
    QCOMPARE(log_, QStringList{line});
}

void TestHostFeedback::latReport() {
    // avg 42.7 is logged as 42, its fraction dropped; max 1e300 is out of range and logged as 0; n
    // gives the sample count.
    feedback_->onLatReport(json(R"({"avg":42.7,"max":1e300,"n":12})"));
    // An empty report still logs a line, with every field 0.
    feedback_->onLatReport(json(R"({})"));
    QCOMPARE(log_, (QStringList{"⏱ 控制端实测 操作→画面 平均 42ms 最大 0ms（12 样本）",
                                "⏱ 控制端实测 操作→画面 平均 0ms 最大 0ms（0 样本）"}));
}

VEXORA_TEST_MAIN(TestHostFeedback)
#include "tst_HostFeedback.moc"
