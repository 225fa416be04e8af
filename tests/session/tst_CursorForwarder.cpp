// The host's pointer forwarding: which pointer readings become position and
// shape messages, to whom and by which path; and the viewer's store of them.
#include "media/capture/CursorInfo.h"
#include "session/CursorShapePacket.h"
#include "session/host/CursorForwarder.h"
#include "session/viewer/RemoteCursor.h"
#include "tests/support/TestMain.h"

#include <QJsonDocument>
#include <QtTest>

using namespace vexora;

namespace {

// One pointer reading: "x,y,shape", "x,y,hidden" or "invalid".
CursorInfo reading(const QString& text) {
    // A reading of "invalid" is returned as the default CursorInfo, untouched; the forwarding rows
    // expect such readings to send nothing at all.
    CursorInfo ci;
    if (text == QLatin1String("invalid"))
        return ci;
    const QStringList f = text.split(QLatin1Char(','));
    ci.valid = true;
    ci.x = f[0].toDouble();
    ci.y = f[1].toDouble();
    ci.hidden = f[2] == QLatin1String("hidden");
    // A hidden reading carries the arrow id as its shape; otherwise the third field is the id, so
    // "0.25,0.5,32512" gives shape 32512 at x 0.25, y 0.5.
    ci.shape = ci.hidden ? kCursorArrow : f[2].toInt();
    return ci;
}

// Gathers everything the forwarder sends through its hooks into one ordered list, so each case
// compares packets and signalling messages, interleaved, in a single QCOMPARE.
struct Recorder {
    // The first controller is the primary; kPrimaryShape is addressed to exactly this id and call.
    QList<ControllerPeer> controllers{{QStringLiteral("C00000001"), QStringLiteral("call-1")}};
    bool connected = false;
    QStringList sent;  // "aux <hex>" or "<kind> <to> <call> <payload json>"

    // Each hook captures `this`, so the Recorder must outlive any CursorForwarder built from these
    // hooks; every test declares it first.
    CursorForwarder::Hooks hooks() {
        CursorForwarder::Hooks h;
        h.controllers = [this] { return controllers; };
        h.p2pConnected = [this] { return connected; };
        // Link packets are logged as hex and always reported sent, so no case exercises a failed
        // send.
        h.sendAux = [this](const QByteArray& packet) {
            sent << QStringLiteral("aux ") + QString::fromLatin1(packet.toHex());
            return true;
        };
        // The fields are joined as kind, to, call, then compact JSON, the same order that
        // kPrimaryShape and pos() produce.
        h.signal = [this](const QString& to, const QString& call, const QString& kind,
                          const QJsonObject& payload) {
            sent << QStringList{kind, to, call,
                                QString::fromUtf8(
                                    QJsonDocument(payload).toJson(QJsonDocument::Compact))}
                        .join(QLatin1Char(' '));
        };
        return h;
    }
};

const QString kPrimaryShape = QStringLiteral(R"(cursor C00000001 call-1 {"hidden":false,"id":%1})");
// The first arg() fills %1 to %3 (to, call, hidden), then %4 takes the id and %5 the coordinates;
// pos("C00000001","call-1",a,-1) gives a message with hidden true and id -1.
QString pos(const QString& to, const QString& call, const QString& xy, int id) {
    return QStringLiteral(R"(cursor_pos %1 %2 {"hidden":%3,"id":%4,%5})")
        .arg(to, call, id < 0 ? QStringLiteral("true") : QStringLiteral("false"))
        .arg(id)
        .arg(xy);
}

}  // namespace

class TestCursorForwarder : public QObject {
    Q_OBJECT
private slots:
    void forwarding_data();
    void forwarding();
    void nothingUntilEnabled();
    void disableForgetsWhatWasSent();
    void shapePacket_data();
    void shapePacket();
    void viewerKeepsWhatArrives();
};

void TestCursorForwarder::forwarding_data() {
    QTest::addColumn<QStringList>("extras");  // "peer/call"
    QTest::addColumn<bool>("connected");
    QTest::addColumn<QStringList>("readings");
    QTest::addColumn<QStringList>("expected");

    // The coordinate fragments expected for readings at 0.25,0.5 and 0.75,0.5.
    const QString a = QStringLiteral(R"("xn":0.25,"yn":0.5)");
    const QString b = QStringLiteral(R"("xn":0.75,"yn":0.5)");
    // Without an extra controller no positions go out, and the second reading repeats shape 32512,
    // so only two shape messages are expected for three readings.
    QTest::newRow("one controller: shape only, no positions")
        << QStringList{} << false
        << QStringList{"0.25,0.5,32512", "0.75,0.5,32512", "0.9,0.9,32513"}
        << QStringList{kPrimaryShape.arg(32512), kPrimaryShape.arg(32513)};
    QTest::newRow("one controller, link up: shape as packet type 9")
        << QStringList{} << true << QStringList{"0.25,0.5,32649", "0.5,0.5,hidden"}
        << QStringList{"aux 00897f", "aux 010000"};
    // For each reading, positions go to every controller first, then a changed shape goes to the
    // primary alone.
    QTest::newRow("extra controller: positions to all, shape to the primary")
        << QStringList{"C00000002/call-2"} << false
        << QStringList{"0.25,0.5,32512", "0.75,0.5,32512"}
        << QStringList{pos("C00000001", "call-1", a, 32512), pos("C00000002", "call-2", a, 32512),
                       kPrimaryShape.arg(32512), pos("C00000001", "call-1", b, 32512),
                       pos("C00000002", "call-2", b, 32512)};
    // A move of 0.001 with an unchanged shape is below what the forwarder reports, so the second
    // reading adds nothing.
    QTest::newRow("0.001 move with the same shape sends nothing")
        << QStringList{"C00000002/call-2"} << true
        << QStringList{"0.25,0.5,32512", "0.251,0.501,32512"}
        << QStringList{pos("C00000001", "call-1", a, 32512), pos("C00000002", "call-2", a, 32512),
                       "aux 00007f"};
    QTest::newRow("0.001 move with a new shape sends both")
        << QStringList{"C00000002/call-2"} << true
        << QStringList{"0.25,0.5,32512", "0.251,0.5,hidden"}
        << QStringList{pos("C00000001", "call-1", a, 32512),
                       pos("C00000002", "call-2", a, 32512),
                       "aux 00007f",
                       pos("C00000001", "call-1", QStringLiteral(R"("xn":0.251,"yn":0.5)"), -1),
                       pos("C00000002", "call-2", QStringLiteral(R"("xn":0.251,"yn":0.5)"), -1),
                       "aux 010000"};
    // "C0000002" has only eight characters, so only C00000003 receives a position alongside the
    // primary.
    QTest::newRow("an extra without a 9-character id gets no position")
        << QStringList{"C0000002/call-2", "C00000003/call-3"} << true
        << QStringList{"0.25,0.5,32512"}
        << QStringList{pos("C00000001", "call-1", a, 32512), pos("C00000003", "call-3", a, 32512),
                       "aux 00007f"};
    QTest::newRow("an unreadable pointer sends nothing")
        << QStringList{"C00000002/call-2"} << false << QStringList{"invalid", "invalid"}
        << QStringList{};
}

void TestCursorForwarder::forwarding() {
    QFETCH(QStringList, extras);
    QFETCH(bool, connected);
    QFETCH(QStringList, readings);
    QFETCH(QStringList, expected);
    Recorder r;
    for (const QString& e : extras)
        r.controllers << ControllerPeer{e.section('/', 0, 0), e.section('/', 1, 1)};
    r.connected = connected;
    CursorForwarder f(r.hooks());
    // Updates made before enable() are ignored (see nothingUntilEnabled), so enabling comes first.
    f.enable();
    for (const QString& text : readings)
        f.update(reading(text));
    QCOMPARE(r.sent, expected);
}

void TestCursorForwarder::nothingUntilEnabled() {
    Recorder r;
    r.controllers << ControllerPeer{QStringLiteral("C00000002"), QStringLiteral("call-2")};
    CursorForwarder f(r.hooks());
    f.update(reading(QStringLiteral("0.5,0.5,32512")));
    QVERIFY(r.sent.isEmpty());
    QVERIFY(!f.enabled());
}

// While disabled, the repeated 32513 reading sends nothing; after re-enabling, the same shape goes
// out again because disable() cleared the record of what had already been sent.
void TestCursorForwarder::disableForgetsWhatWasSent() {
    // A promoted controller must get the shape although it did not change.
    Recorder r;
    r.connected = true;
    CursorForwarder f(r.hooks());
    f.enable();
    f.update(reading(QStringLiteral("0.5,0.5,32513")));
    f.disable();
    f.update(reading(QStringLiteral("0.5,0.5,32513")));
    QCOMPARE(r.sent, QStringList{"aux 00017f"});
    f.enable();
    f.update(reading(QStringLiteral("0.5,0.5,32513")));
    QCOMPARE(r.sent, (QStringList{"aux 00017f", "aux 00017f"}));
}

void TestCursorForwarder::shapePacket_data() {
    // These rows pin the exact bytes the builder produces for a shown id, a second id, and hidden.
    QTest::addColumn<int>("cursorId");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("arrow") << 32512 << QByteArray::fromHex("00007f");
    QTest::newRow("help") << 32651 << QByteArray::fromHex("008b7f");
    QTest::newRow("hidden") << -1 << QByteArray::fromHex("010000");
}

void TestCursorForwarder::shapePacket() {
    QFETCH(int, cursorId);
    QFETCH(QByteArray, bytes);
    QCOMPARE(CursorShapePacket::build(cursorId), bytes);
}

void TestCursorForwarder::viewerKeepsWhatArrives() {
    RemoteCursor c;
    QVERIFY(!c.shapeKnown() && !c.positionKnown());
    // The second argument is the hidden flag; shape() returns the id that was last set.
    c.setShape(32650, false);
    QVERIFY(c.shapeKnown());
    QCOMPARE(c.shape(), 32650);
    c.setShape(-1, true);
    QVERIFY(c.shapeHidden());
    // Kept as sent; the drawing clamps.
    c.setPosition(QJsonObject{{"xn", 1.4}, {"yn", 0.25}, {"id", 32512}, {"hidden", false}});
    QVERIFY(c.positionKnown());
    QCOMPARE(c.x(), 1.4);
    QCOMPARE(c.y(), 0.25);
    QVERIFY(!c.positionHidden());
    // A position carrying only "hidden" resets x to 0.
    c.setPosition(QJsonObject{{"hidden", true}});
    QCOMPARE(c.x(), 0.0);
    QVERIFY(c.positionHidden());
}

VEXORA_TEST_MAIN(TestCursorForwarder)
#include "tst_CursorForwarder.moc"
