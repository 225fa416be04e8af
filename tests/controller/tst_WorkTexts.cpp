// The pure parts of the work lists and pop-ups: the list time format, numbers
// from the server read as 64-bit integers, server text as the tray balloons
// show it, and the one-refresh-at-a-time gate.
#include "controller/FormatTime.h"
#include "controller/JsonNumber.h"
#include "controller/RefreshGate.h"
#include "controller/ShownText.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <cmath>
#include <ctime>
#include <limits>

using namespace vexora;

class TestWorkTexts : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        // Setting TZ and then calling tzset makes the C library reread the zone, so the expected
        // clock times below hold on any machine.
        qputenv("TZ", "UTC");
        tzset();
    }

    void formatTimeShowsMonthDayAndMinute_data() {
        QTest::addColumn<qint64>("secs");
        QTest::addColumn<QString>("text");
        // A value of zero or below counts as unknown and gives an empty string rather than a date
        // near the epoch.
        QTest::newRow("zero is unknown") << qint64(0) << QString();
        QTest::newRow("negative") << qint64(-5) << QString();
        QTest::newRow("first second") << qint64(1) << QStringLiteral("01-01 00:00");
        // 1700000000 seconds falls at 22:13:20 UTC, and the list shows it as month-day and
        // hour:minute, so the 20 seconds vanish.
        QTest::newRow("a day in november") << qint64(1700000000) << QStringLiteral("11-14 22:13");
        // Adding 59 seconds gives 22:14:19, which crosses into the next minute and still shows no
        // seconds.
        QTest::newRow("seconds are dropped") << qint64(1700000059) << QStringLiteral("11-14 22:14");
        // Milliseconds of it overflow 64 bits: no date, no undefined behaviour.
        QTest::newRow("far beyond any date") << qint64(1e18) << QString();
        // The largest value is also empty, so any value too large for a date is expected to give
        // no text.
        QTest::newRow("largest") << std::numeric_limits<qint64>::max() << QString();
    }
    void formatTimeShowsMonthDayAndMinute() {
        QFETCH(qint64, secs);
        QFETCH(QString, text);
        QCOMPARE(formatTime(secs), text);
    }

    // The value is truncated toward zero. A value that is not a number, or that falls outside the
    // 64-bit range, is expected to read as zero.
    void jsonNumbersOutsideTheRangeReadAsZero_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<qint64>("value");
        QTest::newRow("integer") << QByteArray("7") << qint64(7);
        QTest::newRow("truncated") << QByteArray("7.9") << qint64(7);
        QTest::newRow("negative truncated") << QByteArray("-7.9") << qint64(-7);
        QTest::newRow("minus one") << QByteArray("-1") << qint64(-1);
        QTest::newRow("string") << QByteArray("\"7\"") << qint64(0);
        QTest::newRow("null") << QByteArray("null") << qint64(0);
        QTest::newRow("bool") << QByteArray("true") << qint64(0);
        QTest::newRow("object") << QByteArray("{}") << qint64(0);
        QTest::newRow("1e300") << QByteArray("1e300") << qint64(0);
        QTest::newRow("-1e300") << QByteArray("-1e300") << qint64(0);
        // 2^63 is exactly representable as a double but is one past the qint64 maximum, so it
        // reads as zero. Its negative, -2^63, fits exactly and is expected to give the minimum.
        QTest::newRow("2^63") << QByteArray("9223372036854775808") << qint64(0);
        QTest::newRow("-2^63") << QByteArray("-9223372036854775808")
                               << std::numeric_limits<qint64>::min();
        // Doubles near 2^63 are spaced 1024 apart, so 2^63 - 1024 is the largest double that still
        // converts to a qint64.
        QTest::newRow("below 2^63")
            << QByteArray("9223372036854774784") << qint64(9223372036854774784LL);
    }
    void jsonNumbersOutsideTheRangeReadAsZero() {
        QFETCH(QByteArray, json);
        QFETCH(qint64, value);
        const QJsonObject o = QJsonDocument::fromJson("{\"v\":" + json + "}").object();
        QCOMPARE(jsonInt64(o.value("v")), value);
        // An absent key gives an undefined value, which also reads as zero.
        QCOMPARE(jsonInt64(o.value("missing")), qint64(0));
    }
    // JSON text cannot hold NaN or infinity, so these values are built directly as doubles.
    void jsonNumbersThatAreNotFiniteReadAsZero() {
        QCOMPARE(jsonInt64(QJsonValue(std::nan(""))), qint64(0));
        QCOMPARE(jsonInt64(QJsonValue(std::numeric_limits<double>::infinity())), qint64(0));
        QCOMPARE(jsonInt64(QJsonValue(-std::numeric_limits<double>::infinity())), qint64(0));
    }

    // Tray balloons only: the pop-ups show the whole text.
    void balloonTextIsCut_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("plain");
        QTest::newRow("short") << "一号店"
                               << "一号店";
        QTest::newRow("markup stays as it is") << "<b>A&B</b>"
                                               << "<b>A&B</b>";
        // A text of exactly kShownChars characters passes through whole. Only a longer text is cut
        // to kShownChars characters and marked with an ellipsis.
        const QString exact(kShownChars, QLatin1Char('x'));
        QTest::newRow("exactly the bound") << exact << exact;
        QTest::newRow("100,000 characters")
            << QString(100000, QLatin1Char('<'))
            << QString(kShownChars, QLatin1Char('<')) + QStringLiteral("…");
    }
    void balloonTextIsCut() {
        QFETCH(QString, text);
        QFETCH(QString, plain);
        QCOMPARE(shownText(text), plain);
    }

    // begin() returns true only when the gate is idle. While a refresh runs, each further begin()
    // returns false and marks one pending rerun. end() reports that mark, and the caller answers
    // it with a fresh begin().
    void gateRunsOneRefreshAndOneMoreAfterTriggers() {
        RefreshGate gate;
        QVERIFY(gate.begin());
        // Five triggers while it runs ask for one more, not five.
        for (int i = 0; i < 5; ++i)
            QVERIFY(!gate.begin());
        QVERIFY(gate.end());
        QVERIFY(gate.begin());
        QVERIFY(!gate.end());
        QVERIFY(!gate.busy());
    }
    void gateForgetsTheRefreshOfAnEndedLogin() {
        RefreshGate gate;
        QVERIFY(gate.begin());
        QVERIFY(!gate.begin());
        // reset() drops both the running refresh and its pending rerun, so the next begin()
        // succeeds and its end() asks for nothing more.
        gate.reset();
        QVERIFY(gate.begin());
        QVERIFY(!gate.end());
    }
};

// No GUI application is created; these tests need only an event-less QCoreApplication.
QTEST_GUILESS_MAIN(TestWorkTexts)
#include "tst_WorkTexts.moc"
