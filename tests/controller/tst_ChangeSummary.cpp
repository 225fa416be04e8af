// The daily change line from a device's "changes" summary: every row of the
// line table, the UTC+8 day boundary, and the summaries that must leave the
// line unset because they are malformed or inconsistent.
#include "controller/ChangeSummary.h"
#include "controller/DeviceModel.h"
#include "tests/support/TestMain.h"

#include <QDateTime>
#include <QJsonArray>
#include <QtTest>

#include <functional>

using namespace vexora;

namespace {

// The six category keys that a consistent summary lists in both "coverage" and "baseline_ready".
// The rows "coverage lacks injections" and "baseline lacks startup" remove one key and expect no
// line, so every one of the six must be present.
const char* const kCategories[] = {"hardware", "processes", "services",
                                   "ports",    "startup",   "injections"};

// Reads an ISO time with a Z suffix as UTC seconds. The kNoon constant and the day-boundary rows
// are built from it, so they do not depend on the machine's time zone.
qint64 utc(const char* isoTime) {
    return QDateTime::fromString(QLatin1String(isoTime), Qt::ISODate).toSecsSinceEpoch();
}

// Noon of 2026-12-09 in UTC+8.
const qint64 kNoon = utc("2026-12-09T04:00:00Z");

// A consistent summary of "day" with three changes today, "processes" only.
QJsonObject changedToday(const QString& day = QStringLiteral("2026-12-09")) {
    // The counts satisfy every rule that summaryLeftUnset checks: today_count 3 is at most
    // today_occurrences 5 and at most total_count 7. has_history is true because the total is
    // nonzero, and latest_change_at is nonzero for the same reason.
    QJsonObject ready;
    QJsonObject coverage;
    for (const char* c : kCategories) {
        ready.insert(QLatin1String(c), true);
        coverage.insert(QLatin1String(c), QStringLiteral("complete"));
    }
    // The "timezone" value must match exactly. The "UTC" and "asia/shanghai" rows in
    // summaryLeftUnset expect no line.
    return {{"day", day},
            {"timezone", "Asia/Shanghai"},
            {"has_history", true},
            {"today_count", 3},
            {"today_occurrences", 5},
            {"total_count", 7},
            {"latest_change_at", 1765250000},
            {"baseline_ready", ready},
            {"coverage", coverage},
            {"changed_categories", QJsonArray{"processes"}}};
}

// No change ever recorded, every category complete and ready.
QJsonObject quiet(const QString& day = QStringLiteral("2026-12-09")) {
    // Every counter is zeroed together with has_history and latest_change_at. Zeroing only some of
    // them gives an inconsistent summary, such as "has_history true, total 0" or "latest set,
    // total 0".
    QJsonObject c = changedToday(day);
    c["has_history"] = false;
    c["today_count"] = 0;
    c["today_occurrences"] = 0;
    c["total_count"] = 0;
    c["latest_change_at"] = 0;
    // An empty list is valid; only non-array values, unknown names and non-strings are refused.
    c["changed_categories"] = QJsonArray();
    return c;
}

// Takes the summary by value, so each row edits its own copy of the fixture. Nested calls such as
// with(with(...)) stack several edits.
QJsonObject with(QJsonObject c, const char* key, const QJsonValue& v) {
    c[QLatin1String(key)] = v;
    return c;
}

// Also takes the summary by value, so removing a key never touches another row's summary.
QJsonObject without(QJsonObject c, const char* key) {
    c.remove(QLatin1String(key));
    return c;
}

// `key` ("coverage" or "baseline_ready") with one category changed or removed.
QJsonObject withCategory(QJsonObject c, const char* key, const char* category,
                         const QJsonValue& v) {
    // A QJsonObject holds values, so the edited inner object must be stored back into c. Passing
    // QJsonValue::Undefined removes the category instead of setting it.
    QJsonObject inner = c.value(QLatin1String(key)).toObject();
    if (v.isUndefined())
        inner.remove(QLatin1String(category));
    else
        inner[QLatin1String(category)] = v;
    c[QLatin1String(key)] = inner;
    return c;
}

// Puts the summary under "changes", the way a device's maintenance object carries it. The "health"
// key sits beside it and is expected not to matter.
QJsonObject maintenance(const QJsonObject& changes) {
    return {{"changes", changes}, {"health", "ok"}};
}

}  // namespace

// Data-driven tests of changeSummaryLine, validChangeDay and parseCafes; each *_data slot fills
// the table that its namesake reads.
class TestChangeSummary : public QObject {
    Q_OBJECT
private slots:
    void lineOfAValidSummary_data();
    void lineOfAValidSummary();
    void dayBoundaryAtUtc8_data();
    void dayBoundaryAtUtc8();
    void summaryLeftUnset_data();
    void summaryLeftUnset();
    void changeDays_data();
    void changeDays();
    void feedFillsEveryDevicesLine();
};

// The table's order of precedence is as follows. Changes dated today with today_count above zero
// give "MM-dd · N 项变化". Otherwise has_history gives the history line. Otherwise a pending or
// unready baseline wins, then a day other than today. Last comes the coverage of today.
void TestChangeSummary::lineOfAValidSummary_data() {
    QTest::addColumn<QJsonObject>("changes");
    QTest::addColumn<qint64>("now");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("level");

    // Level 4 when "hardware" is not among the changed categories.
    QTest::newRow("today, processes") << changedToday() << kNoon << "12-09 · 3 项变化" << 4;
    // One "hardware" entry anywhere in the list lowers the level to 2. The repeated "ports" is
    // accepted.
    QTest::newRow("today, hardware among them")
        << with(changedToday(), "changed_categories", QJsonArray{"ports", "hardware", "ports"})
        << kNoon << "12-09 · 3 项变化" << 2;
    QTest::newRow("today, hardware only")
        << with(changedToday(), "changed_categories", QJsonArray{"hardware"}) << kNoon
        << "12-09 · 3 项变化" << 2;
    // An empty category list still counts as a change and gives level 4.
    QTest::newRow("today, empty category list")
        << with(changedToday(), "changed_categories", QJsonArray()) << kNoon << "12-09 · 3 项变化"
        << 4;
    // The count is printed in full, without capping or grouping: 12345 becomes "12345 项变化".
    QTest::newRow("today, large count")
        << with(with(with(changedToday(), "today_count", 12345), "today_occurrences", 12345),
                "total_count", 99999)
        << kNoon << "12-09 · 12345 项变化" << 4;
    // The counts belong to 12-08, which is not today at kNoon, so the three changes count only as
    // history.
    QTest::newRow("yesterday's changes")
        << changedToday("2026-12-08") << kNoon << "查看历史变化" << 4;
    QTest::newRow("history, none today")
        << with(with(changedToday(), "today_count", 0), "today_occurrences", 0) << kNoon
        << "查看历史变化" << 4;
    // has_history is checked before the baseline, so a pending "ports" coverage does not change
    // the history line.
    QTest::newRow("history outranks a pending baseline")
        << withCategory(changedToday("2026-01-01"), "coverage", "ports", "baseline_pending")
        << kNoon << "查看历史变化" << 4;
    // Level 1 only when nothing was ever recorded, the day is today, and all six categories are
    // ready and complete.
    QTest::newRow("quiet, all complete") << quiet() << kNoon << "暂无新增变化" << 1;
    // A "gap" in any one category gives level 0 with the limited-coverage text.
    QTest::newRow("quiet, one gap")
        << withCategory(quiet(), "coverage", "startup", "gap") << kNoon << "变化覆盖受限" << 0;
    // Either a false baseline_ready entry or a "baseline_pending" coverage gives the
    // baseline-building line.
    QTest::newRow("quiet, one not ready")
        << withCategory(quiet(), "baseline_ready", "injections", false) << kNoon
        << "正在建立变化基线" << 0;
    QTest::newRow("quiet, one baseline pending")
        << withCategory(quiet(), "coverage", "hardware", "baseline_pending") << kNoon
        << "正在建立变化基线" << 0;
    // The baseline check comes before the day check: a stale day still shows the baseline line,
    // not "变化待更新".
    QTest::newRow("quiet, pending, not today")
        << withCategory(quiet("2026-12-01"), "coverage", "hardware", "baseline_pending") << kNoon
        << "正在建立变化基线" << 0;
    QTest::newRow("quiet, not ready, not today")
        << withCategory(quiet("2026-12-01"), "baseline_ready", "ports", false) << kNoon
        << "正在建立变化基线" << 0;
    // With every baseline ready, a day other than today gives "变化待更新" whatever the coverage,
    // including a "gap".
    QTest::newRow("quiet, complete, not today")
        << quiet("2026-12-08") << kNoon << "变化待更新" << 0;
    QTest::newRow("quiet, gap, not today")
        << withCategory(quiet("2026-12-08"), "coverage", "ports", "gap") << kNoon << "变化待更新"
        << 0;
    // A day after today is treated like a past one.
    QTest::newRow("quiet, a future day") << quiet("2026-12-10") << kNoon << "变化待更新" << 0;
    // 253402300799 is 9999-12-31T23:59:59Z, the largest latest_change_at accepted. The "latest
    // past the year 9999" row adds one second and expects no line.
    QTest::newRow("latest change at the last second before 10000")
        << with(changedToday(), "latest_change_at", 253402300799.0) << kNoon << "12-09 · 3 项变化"
        << 4;
    // An unknown key beside the known ones does not make the summary invalid.
    QTest::newRow("other keys ignored")
        << with(changedToday(), "extra", QJsonObject{{"x", 1}}) << kNoon << "12-09 · 3 项变化" << 4;
}

void TestChangeSummary::lineOfAValidSummary() {
    QFETCH(QJsonObject, changes);
    QFETCH(qint64, now);
    QFETCH(QString, text);
    QFETCH(int, level);
    // The whole maintenance object is passed in, not the "changes" value, so the lookup of
    // "changes" is part of what is tested.
    const std::optional<ChangeLine> line = changeSummaryLine(maintenance(changes), now);
    // Checked before line-> is used, because an empty optional would make the comparisons below
    // invalid.
    QVERIFY(line);
    QCOMPARE(line->text, text);
    QCOMPARE(line->level, level);
}

void TestChangeSummary::dayBoundaryAtUtc8_data() {
    QTest::addColumn<qint64>("now");
    QTest::addColumn<QString>("text");
    // "day" 2026-12-09 is today from 2026-12-08 16:00:00 UTC to 2026-12-09 15:59:59 UTC.
    QTest::newRow("one second before") << utc("2026-12-08T15:59:59Z") << "查看历史变化";
    // 16:00 UTC is 00:00 on 12-09 at UTC+8, the first second when the summary's day counts as
    // today.
    QTest::newRow("first second") << utc("2026-12-08T16:00:00Z") << "12-09 · 3 项变化";
    QTest::newRow("UTC midnight") << utc("2026-12-09T00:00:00Z") << "12-09 · 3 项变化";
    QTest::newRow("last second") << utc("2026-12-09T15:59:59Z") << "12-09 · 3 项变化";
    // 16:00 UTC on 12-09 is midnight of 12-10 at UTC+8. The same counts therefore fall back to
    // history.
    QTest::newRow("next midnight at UTC+8") << utc("2026-12-09T16:00:00Z") << "查看历史变化";
}

void TestChangeSummary::dayBoundaryAtUtc8() {
    QFETCH(qint64, now);
    QFETCH(QString, text);
    const std::optional<ChangeLine> line = changeSummaryLine(maintenance(changedToday()), now);
    QVERIFY(line);
    QCOMPARE(line->text, text);
    // Only the text changes across the boundary; the level stays 4 because the categories are
    // "processes" only.
    QCOMPARE(line->level, 4);
}

// Every row must make changeSummaryLine return an empty optional at kNoon. The rows cover the
// outer object's shape, then the day, timezone, has_history, counter consistency, counter types
// and ranges, coverage, baseline and categories.
void TestChangeSummary::summaryLeftUnset_data() {
    QTest::addColumn<QJsonObject>("maintenance");
    const QJsonObject good = changedToday();
    // Wraps a "changes" object in maintenance(); the first three rows build the outer object by
    // hand instead.
    const auto row = [](const char* name, const QJsonObject& changes) {
        QTest::newRow(name) << maintenance(changes);
    };
    QTest::newRow("no maintenance object") << QJsonObject();
    QTest::newRow("changes missing") << QJsonObject{{"health", "ok"}};
    QTest::newRow("changes not an object") << QJsonObject{{"changes", QJsonArray{good}}};
    row("changes empty", QJsonObject());
    row("day missing", without(good, "day"));
    // The day must be a "yyyy-MM-dd" string with zero padding. It must be a real calendar date on
    // or after 1970-01-01 and carry no time part.
    row("day a number", with(good, "day", 20261209));
    row("day 2026-2-9", with(good, "day", "2026-2-9"));
    row("day 2026-02-30", with(good, "day", "2026-02-30"));
    row("day 1969-12-31", with(good, "day", "1969-12-31"));
    row("day with a time", with(good, "day", "2026-12-09T00:00"));
    row("timezone UTC", with(good, "timezone", "UTC"));
    row("timezone missing", without(good, "timezone"));
    row("timezone lower case", with(good, "timezone", "asia/shanghai"));
    row("has_history as a string", with(good, "has_history", "true"));
    row("has_history as 1", with(good, "has_history", 1));
    row("has_history missing", without(good, "has_history"));
    // has_history must agree with total_count: true with 0 and false with 7 are both refused.
    row("has_history true, total 0", with(quiet(), "has_history", true));
    row("has_history false, total 7", with(good, "has_history", false));
    // today_count and today_occurrences must be both zero or both nonzero. today_count may not
    // exceed today_occurrences or total_count, so 6 against 5 and 8 against 7 are refused.
    row("today 3, occurrences 0", with(good, "today_occurrences", 0));
    row("today 0, occurrences 5", with(good, "today_count", 0));
    row("today above total", with(good, "today_count", 8));
    row("today above occurrences", with(good, "today_count", 6));
    // latest_change_at is zero exactly when total_count is zero.
    row("latest 0, total 5", with(with(good, "total_count", 5), "latest_change_at", 0));
    row("latest set, total 0", with(quiet(), "latest_change_at", 1765250000));
    row("latest past the year 9999", with(good, "latest_change_at", 253402300800.0));
    // Counters must be JSON numbers that are whole and not negative. 2^53 (9007199254740992) is
    // already too large.
    row("counter 3.5", with(good, "today_count", 3.5));
    row("counter -1", with(good, "total_count", -1));
    row("counter \"3\"", with(good, "today_count", "3"));
    row("counter null", with(good, "today_occurrences", QJsonValue::Null));
    row("counter 1e300", with(good, "total_count", 1e300));
    row("counter 2^53", with(good, "total_count", 9007199254740992.0));
    // Removing latest_change_at, which is treated here like the counters, is enough to refuse the
    // summary.
    row("counter missing", without(good, "latest_change_at"));
    row("coverage lacks injections",
        withCategory(good, "coverage", "injections", QJsonValue::Undefined));
    // Coverage states are matched by exact case against the known set; "Complete" and "partial"
    // are both unknown.
    row("coverage state capitalised", withCategory(good, "coverage", "ports", "Complete"));
    row("coverage state unknown", withCategory(good, "coverage", "ports", "partial"));
    row("coverage not an object", with(good, "coverage", QJsonArray{"complete"}));
    // baseline_ready entries must be JSON booleans; the number 1 is refused.
    row("baseline 1 instead of true", withCategory(good, "baseline_ready", "hardware", 1));
    row("baseline lacks startup",
        withCategory(good, "baseline_ready", "startup", QJsonValue::Undefined));
    row("baseline missing", without(good, "baseline_ready"));
    row("categories missing", without(good, "changed_categories"));
    row("categories an object", with(good, "changed_categories", QJsonObject{{"hardware", 1}}));
    // Category names must be among the six known keys, exactly as cased, and every entry must be a
    // string.
    row("categories name network", with(good, "changed_categories", QJsonArray{"network"}));
    row("categories name capitalised", with(good, "changed_categories", QJsonArray{"Hardware"}));
    row("categories hold a number", with(good, "changed_categories", QJsonArray{"ports", 3}));
}

void TestChangeSummary::summaryLeftUnset() {
    QFETCH(QJsonObject, maintenance);
    QVERIFY(!changeSummaryLine(maintenance, kNoon));
}

void TestChangeSummary::changeDays_data() {
    QTest::addColumn<QString>("day");
    QTest::addColumn<bool>("valid");
    QTest::newRow("2026-12-09") << "2026-12-09" << true;
    // 1970-01-01 is the earliest valid day; 1969-12-31 is refused.
    QTest::newRow("1970-01-01") << "1970-01-01" << true;
    QTest::newRow("leap day 2028") << "2028-02-29" << true;
    // Leap years are honoured: 2028-02-29 is valid and 2026-02-29 is not.
    QTest::newRow("no leap day 2026") << "2026-02-29" << false;
    QTest::newRow("2026-02-30") << "2026-02-30" << false;
    QTest::newRow("2026-2-9") << "2026-2-9" << false;
    QTest::newRow("1969-12-31") << "1969-12-31" << false;
    QTest::newRow("month 13") << "2026-13-01" << false;
    // The string is not trimmed: one leading space makes it invalid.
    QTest::newRow("blank around") << " 2026-12-09" << false;
    QTest::newRow("empty") << "" << false;
}

void TestChangeSummary::changeDays() {
    QFETCH(QString, day);
    QFETCH(bool, valid);
    QCOMPARE(validChangeDay(day), valid);
}

// parseCafes must fill changeText and changeLevel for each device, whether it is online or not.
// Devices without a valid summary get "变化待上报" at level 0.
void TestChangeSummary::feedFillsEveryDevicesLine() {
    const QJsonArray devices{
        QJsonObject{{"device_id", "100000001"},
                    {"online", true},
                    {"maintenance", maintenance(changedToday())}},
        QJsonObject{{"device_id", "100000002"},
                    {"online", false},
                    {"maintenance", maintenance(with(changedToday(), "changed_categories",
                                                     QJsonArray{"hardware"}))}},
        QJsonObject{{"device_id", "100000003"}, {"online", true}},
        QJsonObject{{"device_id", "100000004"},
                    {"online", true},
                    {"maintenance", maintenance(with(changedToday(), "timezone", "UTC"))}},
    };
    // One cafe holds the four devices, and parseCafes is expected to keep them in the feed's
    // order.
    const QJsonArray cafes{QJsonObject{{"id", 1}, {"name", "一号"}, {"devices", devices}}};
    const QList<CafeGroup> groups = parseCafes(cafes, kNoon);
    QCOMPARE(groups.size(), 1);
    QList<QPair<QString, int>> lines;
    for (const DeviceInfo& d : groups.first().devices)
        lines << qMakePair(d.changeText, d.changeLevel);
    // Device 2 is offline but still gets its line, with level 2 for "hardware". Device 3 has no
    // maintenance object and device 4 reports timezone "UTC"; both get "变化待上报".
    const QList<QPair<QString, int>> expected{{QStringLiteral("12-09 · 3 项变化"), 4},
                                              {QStringLiteral("12-09 · 3 项变化"), 2},
                                              {QStringLiteral("变化待上报"), 0},
                                              {QStringLiteral("变化待上报"), 0}};
    QCOMPARE(lines, expected);
    // The same feed after midnight at UTC+8: yesterday's changes are history.
    const QList<CafeGroup> later = parseCafes(cafes, utc("2026-12-09T16:00:00Z"));
    // The feed is unchanged; only "now" has moved past midnight at UTC+8, so the first device's
    // line turns into history.
    QCOMPARE(later.first().devices.first().changeText, QStringLiteral("查看历史变化"));
}

VEXORA_TEST_MAIN(TestChangeSummary)
#include "tst_ChangeSummary.moc"
