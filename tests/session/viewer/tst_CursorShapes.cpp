// The host's pointer as the viewer keeps it: the Windows cursor id to Qt shape
// table, the canvas pointer chosen from the shape and the token state, and the
// overlay arrow's tip clamped to the drawn picture.
#include "session/viewer/CursorShapes.h"
#include "session/viewer/RemoteCursor.h"
#include "tests/support/TestMain.h"

#include <QJsonObject>
#include <QtTest>

#include <climits>
#include <optional>

using namespace vexora;

// Registered so that an optional shape can be a QTest data column and be compared with QCOMPARE.
Q_DECLARE_METATYPE(std::optional<Qt::CursorShape>)

class TestCursorShapes : public QObject {
    Q_OBJECT
private slots:
    void windowsIds_data();
    void windowsIds();
    void canvasPointer_data();
    void canvasPointer();
    void overlayTip_data();
    void overlayTip();
};

// Each listed Windows id must map to its own Qt shape, and ten ids outside the table must each
// give the arrow.
void TestCursorShapes::windowsIds_data() {
    QTest::addColumn<int>("id");
    QTest::addColumn<Qt::CursorShape>("shape");
    const struct {
        int id;
        Qt::CursorShape shape;
    } listed[] = {
        {32512, Qt::ArrowCursor},     {32513, Qt::IBeamCursor},     {32514, Qt::WaitCursor},
        {32515, Qt::CrossCursor},     {32516, Qt::UpArrowCursor},   {32642, Qt::SizeFDiagCursor},
        {32643, Qt::SizeBDiagCursor}, {32644, Qt::SizeHorCursor},   {32645, Qt::SizeVerCursor},
        {32646, Qt::SizeAllCursor},   {32648, Qt::ForbiddenCursor}, {32649, Qt::PointingHandCursor},
        {32650, Qt::BusyCursor},      {32651, Qt::WhatsThisCursor},
    };
    for (const auto& row : listed)
        QTest::addRow("%d", row.id) << row.id << row.shape;
    // Everything else is the arrow: the gaps of the table, the ids above it,
    // the "unknown" of a notice without an id, and the far ends of int.
    for (const int id : {32647, 32652, 40000, 32511, 32517, 32641, 0, -1, INT_MIN, INT_MAX})
        QTest::addRow("unlisted %d", id) << id << Qt::ArrowCursor;
}

void TestCursorShapes::windowsIds() {
    QFETCH(int, id);
    QFETCH(Qt::CursorShape, shape);
    QCOMPARE(CursorShapes::fromWindowsId(id), shape);
}

void TestCursorShapes::canvasPointer_data() {
    QTest::addColumn<bool>("anotherHolds");
    QTest::addColumn<int>("id");  // -2: no shape received
    QTest::addColumn<bool>("hidden");
    QTest::addColumn<std::optional<Qt::CursorShape>>("expected");  // none: unset
    // An empty optional means the canvas pointer is left unset. Every row in which another holds
    // the token expects it, whatever the shape or hidden flag.
    const std::optional<Qt::CursorShape> unset;
    // Before any shape arrives, the canvas shows a blank pointer rather than the arrow.
    QTest::newRow("no shape yet") << false << -2 << false
                                  << std::optional<Qt::CursorShape>(Qt::BlankCursor);
    QTest::newRow("i-beam") << false << 32513 << false
                            << std::optional<Qt::CursorShape>(Qt::IBeamCursor);
    QTest::newRow("busy") << false << 32650 << false
                          << std::optional<Qt::CursorShape>(Qt::BusyCursor);
    QTest::newRow("unlisted") << false << 40000 << false
                              << std::optional<Qt::CursorShape>(Qt::ArrowCursor);
    // Hidden wins over a listed id. In the next row it also wins over the -1 of a notice without
    // an id.
    QTest::newRow("hidden i-beam")
        << false << 32513 << true << std::optional<Qt::CursorShape>(Qt::BlankCursor);
    QTest::newRow("hidden without id")
        << false << -1 << true << std::optional<Qt::CursorShape>(Qt::BlankCursor);
    QTest::newRow("another holds, no shape yet") << true << -2 << false << unset;
    QTest::newRow("another holds, i-beam") << true << 32513 << false << unset;
    QTest::newRow("another holds, hidden") << true << 32513 << true << unset;
}

void TestCursorShapes::canvasPointer() {
    QFETCH(bool, anotherHolds);
    QFETCH(int, id);
    QFETCH(bool, hidden);
    QFETCH(std::optional<Qt::CursorShape>, expected);
    RemoteCursor cursor;
    // The -2 rows skip setShape entirely, so canvasShape sees a cursor that has never been given a
    // shape.
    if (id != -2)
        cursor.setShape(id, hidden);
    QCOMPARE(cursor.canvasShape(anotherHolds), expected);
}

void TestCursorShapes::overlayTip_data() {
    QTest::addColumn<QJsonObject>("payload");  // empty: no position received
    QTest::addColumn<double>("storedX");
    QTest::addColumn<bool>("drawn");
    QTest::addColumn<QPointF>("tip");
    // The picture is drawn at (100, 50), 400 x 300.
    QTest::newRow("inside") << QJsonObject{{"xn", 0.25}, {"yn", 0.5}} << 0.25 << true
                            << QPointF(200, 200);
    // An x of 1.4 is stored as received, but the tip is clamped to the right edge, 100 + 400 =
    // 500. A y of 1.0 lands on the bottom edge, 50 + 300 = 350.
    QTest::newRow("right of the picture is kept, drawn at the edge")
        << QJsonObject{{"xn", 1.4}, {"yn", 1.0}} << 1.4 << true << QPointF(500, 350);
    // Negative fractions clamp the tip to the rectangle's top left corner.
    QTest::newRow("left of and above the picture")
        << QJsonObject{{"xn", -0.5}, {"yn", -2}} << -0.5 << true << QPointF(100, 50);
    // A string x is stored as 0, so the tip sits on the left edge. The y of 0.1 gives 50 + 0.1 ×
    // 300 = 80.
    QTest::newRow("a string is no number")
        << QJsonObject{{"xn", "0.75"}, {"yn", 0.1}} << 0.0 << true << QPointF(100, 80);
    // With neither key present, the position is (0, 0). That position is still drawn, at the
    // corner.
    QTest::newRow("missing keys") << QJsonObject{{"id", 32513}} << 0.0 << true << QPointF(100, 50);
    // A hidden pointer keeps its stored position but yields no tip.
    QTest::newRow("hidden") << QJsonObject{{"xn", 0.5}, {"yn", 0.5}, {"hidden", true}} << 0.5
                            << false << QPointF();
    QTest::newRow("no position yet") << QJsonObject{} << 0.0 << false << QPointF();
}

void TestCursorShapes::overlayTip() {
    QFETCH(QJsonObject, payload);
    QFETCH(double, storedX);
    QFETCH(bool, drawn);
    QFETCH(QPointF, tip);
    RemoteCursor cursor;
    // An empty payload skips setPosition, which is what the "no position yet" row relies on.
    if (!payload.isEmpty())
        cursor.setPosition(payload);
    // The stored x is checked apart from the tip, so an out-of-range value is shown to be kept
    // unclamped.
    QCOMPARE(cursor.x(), storedX);
    // For the "inside" row the tip is 100 + 0.25 × 400 = 200 and 50 + 0.5 × 300 = 200.
    const std::optional<QPointF> at = cursor.overlayTip(QRect(100, 50, 400, 300));
    QCOMPARE(at.has_value(), drawn);
    if (drawn)
        QCOMPARE(*at, tip);
    // Without a drawn picture there is nowhere to point.
    QVERIFY(!cursor.overlayTip(QRect()).has_value());
}

VEXORA_TEST_MAIN(TestCursorShapes)
#include "tst_CursorShapes.moc"
