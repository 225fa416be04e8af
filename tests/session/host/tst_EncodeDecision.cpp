// The host's per-frame encode decision on a driven steady clock.
#include "session/host/EncodeDecision.h"
#include "tests/support/TestMain.h"

#include <QtTest>

#include <algorithm>
#include <vector>

using namespace vexora;

namespace {

constexpr int kIntervalMs = 33;
// Test times count from here: a steady clock never reads 0, which means "never".
constexpr std::int64_t kBaseMs = 100000;

// One picture of a few bytes; its first byte tells pictures apart.
std::vector<std::uint8_t> picture(std::uint8_t id) {
    return std::vector<std::uint8_t>(64, id);
}

struct Host {
    EncodeDecision decision;
    bool anySent = false;

    // `pic` is a copy: a capture hands over a new picture each time.
    EncodeDecision::Outcome frame(std::int64_t now, std::vector<std::uint8_t> pic, int kbps,
                                  bool p2p = false, bool force = false, bool deliver = true) {
        EncodeDecision::Input in;
        now += kBaseMs;
        in.nowMs = now;
        in.bytes = pic.data();
        in.length = pic.size();
        in.force = force;
        in.targetKbps = kbps;
        in.p2pConnected = p2p;
        in.anySent = anySent;
        const EncodeDecision::Outcome o = decision.decide(in);
        if (o.skip)
            return o;
        if (deliver) {
            decision.delivered(now, o, o.keyframe || !anySent, pic);
            anySent = true;
        } else {
            decision.dropped();
        }
        return o;
    }
};

QString describe(std::int64_t t, const EncodeDecision::Outcome& o) {
    const char* kind = o.changed         ? "changed"
                       : o.refine        ? "refine"
                       : o.staticRefresh ? "refresh"
                                         : "forced";
    return QStringLiteral("%1 %2@%3%4").arg(t).arg(kind).arg(o.kbps).arg(o.keyframe ? " K" : "");
}

}  // namespace

class TestEncodeDecision : public QObject {
    Q_OBJECT
private slots:
    void staticDesktop_data();
    void staticDesktop();
    void firstFrameNeverSkipped();
    void droppedFrameIsNotSkippedLater();
    void referenceKeepsDeliveredPicture();
    void changeEndsBurst();
    void forcedKeyframeOnStillPicture();
    void keyframeAtLeastEveryThreeSeconds();
    void resetDiscardsReference();
};

void TestEncodeDecision::staticDesktop_data() {
    QTest::addColumn<int>("kbps");
    QTest::addColumn<bool>("p2p");
    QTest::addColumn<QStringList>("expected");
    QStringList burst = {QStringLiteral("0 changed@4000")};
    for (int i = 11; i <= 18; ++i)
        burst << QStringLiteral("%1 refine@12000").arg(i * kIntervalMs);
    burst << QStringLiteral("2607 refresh@12000 K") << QStringLiteral("2640 refine@12000")
          << QStringLiteral("2673 refine@12000") << QStringLiteral("2706 refine@12000")
          << QStringLiteral("4719 refresh@12000 K") << QStringLiteral("4752 refine@12000")
          << QStringLiteral("4785 refine@12000") << QStringLiteral("4818 refine@12000");
    QTest::newRow("4000: burst, then refresh with 3 refine") << 4000 << false << burst;
    QTest::newRow("1500: no burst, refresh every 2 s at 1500")
        << 1500 << false
        << QStringList{QStringLiteral("0 changed@1500"), QStringLiteral("2013 refresh@1500 K"),
                       QStringLiteral("4026 refresh@1500 K")};
    QStringList direct = {QStringLiteral("0 changed@16000")};
    for (int i = 11; i <= 18; ++i)
        direct << QStringLiteral("%1 refine@40000").arg(i * kIntervalMs);
    direct << QStringLiteral("2607 refresh@40000 K") << QStringLiteral("2640 refine@40000")
           << QStringLiteral("2673 refine@40000") << QStringLiteral("2706 refine@40000");
    QTest::newRow("16000 direct: burst capped at 40000") << 16000 << true << direct;
}

void TestEncodeDecision::staticDesktop() {
    QFETCH(int, kbps);
    QFETCH(bool, p2p);
    QFETCH(QStringList, expected);
    Host host;
    const auto pic = picture(1);
    QStringList got;
    const std::int64_t end = expected.last().section(' ', 0, 0).toLongLong();
    for (std::int64_t t = 0; t <= end + 200; t += kIntervalMs) {
        const auto o = host.frame(t, pic, kbps, p2p);
        if (!o.skip)
            got << describe(t, o);
    }
    QCOMPARE(got, expected);
}

void TestEncodeDecision::firstFrameNeverSkipped() {
    // Frames that never reached a viewer are not references to skip against.
    Host host;
    auto pic = picture(1);
    QVERIFY(host.frame(0, pic, 4000, false, false, false).changed);
    QVERIFY(host.frame(33, pic, 4000, false, false, false).changed);
    // Delivered but nothing counted as sent yet (the window counts after the
    // recipient check): the same picture is still encoded.
    EncodeDecision d;
    EncodeDecision::Input in;
    in.nowMs = 100;
    in.bytes = pic.data();
    in.length = pic.size();
    in.targetKbps = 4000;
    d.delivered(100, d.decide(in), true, pic);
    pic = picture(1);
    in.bytes = pic.data();
    in.nowMs = 133;
    const auto o = d.decide(in);
    QVERIFY(!o.skip);
    QCOMPARE(o.kbps, 4000);
}

void TestEncodeDecision::droppedFrameIsNotSkippedLater() {
    Host host;
    QVERIFY(host.frame(0, picture(1), 4000).changed);
    // The new picture fails to go out; when it is captured again it must not be
    // taken as already sent.
    QVERIFY(host.frame(33, picture(2), 4000, false, false, false).changed);
    const auto again = host.frame(66, picture(2), 4000);
    QVERIFY(!again.skip);
    QVERIFY(again.changed);
    QVERIFY(host.frame(99, picture(2), 4000).skip);
}

void TestEncodeDecision::referenceKeepsDeliveredPicture() {
    // The delivered buffer becomes the reference and the caller gets another one
    // back, which its next capture overwrites: that must not touch the reference.
    EncodeDecision d;
    std::vector<std::uint8_t> buffer = picture(1);
    EncodeDecision::Input in;
    in.targetKbps = 4000;
    in.anySent = true;
    std::int64_t now = kBaseMs;
    auto judge = [&] {
        now += kIntervalMs;
        in.nowMs = now;
        in.bytes = buffer.data();
        in.length = buffer.size();
        return d.decide(in);
    };
    auto o = judge();
    d.delivered(now, o, true, buffer);
    QCOMPARE(buffer.size(), size_t(64));
    std::fill(buffer.begin(), buffer.end(), 2);
    o = judge();
    QVERIFY(o.changed);
    d.delivered(now, o, false, buffer);
    std::fill(buffer.begin(), buffer.end(), 2);
    QVERIFY(judge().skip);

    // A new size: the buffer handed back has the new frame's size.
    buffer.assign(128, 3);
    o = judge();
    QVERIFY(o.changed);
    d.delivered(now, o, false, buffer);
    QCOMPARE(buffer.size(), size_t(128));
    std::fill(buffer.begin(), buffer.end(), 3);
    QVERIFY(judge().skip);

    // Delivered with another buffer than the one judged: no reference is known,
    // so the picture is encoded again.
    std::fill(buffer.begin(), buffer.end(), 4);
    o = judge();
    QVERIFY(o.changed);
    std::vector<std::uint8_t> other = buffer;
    d.delivered(now, o, false, other);
    QVERIFY(!judge().skip);
}

void TestEncodeDecision::changeEndsBurst() {
    Host host;
    const auto a = picture(1);
    host.frame(0, a, 4000);
    QVERIFY(host.frame(363, a, 4000).refine);
    QVERIFY(host.decision.refineActive());
    const auto o = host.frame(396, picture(2), 4000);
    QVERIFY(o.changed);
    QCOMPARE(o.kbps, 4000);
    QVERIFY(!host.decision.refineActive());
    QCOMPARE(host.decision.refineFramesLeft(), 0);
}

void TestEncodeDecision::forcedKeyframeOnStillPicture() {
    Host host;
    const auto a = picture(1);
    host.frame(0, a, 1500);
    QVERIFY(host.frame(33, a, 1500).skip);
    const auto o = host.frame(66, a, 1500, false, true);
    QVERIFY(!o.skip);
    QVERIFY(o.keyframe);
    QCOMPARE(o.kbps, 1500);
    QVERIFY(host.frame(99, a, 1500).skip);
}

void TestEncodeDecision::keyframeAtLeastEveryThreeSeconds() {
    Host host;
    std::uint8_t id = 0;
    std::int64_t firstKey = -1;
    for (std::int64_t t = 0; t < 3100; t += kIntervalMs) {
        const auto o = host.frame(t, picture(++id), 4000);
        if (t > 0 && o.keyframe && firstKey < 0)
            firstKey = t;
    }
    QCOMPARE(firstKey, std::int64_t(3003));  // 91 intervals: the first past 3000 ms
}

void TestEncodeDecision::resetDiscardsReference() {
    Host host;
    const auto a = picture(1);
    host.frame(0, a, 4000);
    host.frame(363, a, 4000);
    host.decision.reset();
    QVERIFY(!host.decision.refineActive());
    QVERIFY(host.frame(396, a, 4000).changed);
}

VEXORA_TEST_MAIN(TestEncodeDecision)
#include "tst_EncodeDecision.moc"
