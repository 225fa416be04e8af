/*
 * Turns a device's maintenance "changes" summary into one line of text and a tone level for its
 * card. changeSummaryLine checks the day's format and the timezone name, then runs readCounts,
 * readCoverage and readChangedCategories in that order. Any failed check yields nothing, so
 * applyChangeSummary leaves the record as it was. Once every check passes, the line is picked by
 * whether the summary's day is today at UTC+8 and by the counters and coverage flags, in a fixed
 * order of precedence.
 */
#include "controller/ChangeSummary.h"

#include <QDate>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonValue>

namespace vexora {
namespace {

// The six categories that "coverage" and "baseline_ready" must each name; also the only names
// accepted in "changed_categories".
const char* const kCategories[] = {"hardware", "processes", "services",
                                   "ports",    "startup",   "injections"};

// Upper bound for "latest_change_at": a larger value makes readCounts fail.
constexpr qint64 kLastSecondBefore10000 = 253402300799;
// "Asia/Shanghai" has had no daylight saving since 1991: a fixed offset.
constexpr qint64 kUtc8OffsetSecs = 8 * 3600;

// Exact, case-sensitive match against kCategories.
bool isCategory(const QString& name) {
    for (const char* c : kCategories) {
        if (name == QLatin1String(c))
            return true;
    }
    return false;
}

// Counters read from the summary; they count only when readCounts returns true.
struct Counts {
    qint64 today = 0;
    qint64 occurrences = 0;
    qint64 total = 0;
    qint64 latestAt = 0;
};

// The counters and the flags that tie them together.
bool readCounts(const QJsonObject& changes, Counts* c) {
    // Must be a JSON boolean; it is checked against total_count below.
    const QJsonValue history = changes.value(QLatin1String("has_history"));
    if (!history.isBool())
        return false;
    // Each field must pass jsonNonNegativeInt; the first one that fails stops the read, so later
    // fields keep their zero.
    if (!jsonNonNegativeInt(changes.value(QLatin1String("today_count")), &c->today) ||
        !jsonNonNegativeInt(changes.value(QLatin1String("today_occurrences")), &c->occurrences) ||
        !jsonNonNegativeInt(changes.value(QLatin1String("total_count")), &c->total) ||
        !jsonNonNegativeInt(changes.value(QLatin1String("latest_change_at")), &c->latestAt))
        return false;
    if (c->latestAt > kLastSecondBefore10000)
        return false;
    // Today's distinct changes cannot outnumber all changes or today's occurrences: today 3 with
    // total 2 fails.
    if (c->today > c->total || c->today > c->occurrences)
        return false;
    // Today's count and today's occurrences are either both zero or both non-zero.
    if ((c->today == 0) != (c->occurrences == 0))
        return false;
    // has_history must be true exactly when total_count is above zero.
    if (history.toBool() != (c->total > 0))
        return false;
    // A latest time of 0 means there was never a change, so it must go with total 0: total 5 with
    // latest_change_at 0 fails.
    return (c->latestAt == 0) == (c->total == 0);
}

// Folded over every category. allComplete stays true only if each one is ready and "complete".
// anyPending becomes true if any one is not ready or is "baseline_pending".
struct Coverage {
    bool allComplete = true;
    bool anyPending = false;
};

// Both objects must name every category, with a boolean and a known state.
bool readCoverage(const QJsonObject& changes, Coverage* cov) {
    // A missing or non-object field reads as an empty object, and the isBool check below then
    // fails for the first category.
    const QJsonObject baseline = changes.value(QLatin1String("baseline_ready")).toObject();
    const QJsonObject coverage = changes.value(QLatin1String("coverage")).toObject();
    for (const char* c : kCategories) {
        const QString state = coverage.value(QLatin1String(c)).toString();
        const QJsonValue ready = baseline.value(QLatin1String(c));
        if (!ready.isBool())
            return false;
        const bool pending = state == QLatin1String("baseline_pending");
        // Only "complete", "gap" and "baseline_pending" are accepted; a missing state reads as an
        // empty string and fails here.
        if (state != QLatin1String("complete") && state != QLatin1String("gap") && !pending)
            return false;
        if (!ready.toBool() || state != QLatin1String("complete"))
            cov->allComplete = false;
        if (!ready.toBool() || pending)
            cov->anyPending = true;
    }
    return true;
}

bool readChangedCategories(const QJsonObject& changes, bool* hardwareChanged) {
    // Must be an array of known category names. An empty array is valid and means no hardware
    // change.
    const QJsonValue list = changes.value(QLatin1String("changed_categories"));
    if (!list.isArray())
        return false;
    *hardwareChanged = false;
    for (const QJsonValue& v : list.toArray()) {
        if (!v.isString() || !isCategory(v.toString()))
            return false;
        if (v.toString() == QLatin1String("hardware"))
            *hardwareChanged = true;
    }
    return true;
}

// Adds eight hours to the epoch seconds and reads the UTC date, which gives the calendar day at
// UTC+8: a moment at 20:00 UTC already falls on the next day.
QString dayAtUtc8(qint64 nowSecs) {
    return QDateTime::fromSecsSinceEpoch(nowSecs + kUtc8OffsetSecs, Qt::UTC)
        .date()
        .toString(QStringLiteral("yyyy-MM-dd"));
}

}  // namespace

void applyChangeSummary(DeviceInfo& device, const QJsonObject& maintenance, qint64 nowSecs) {
    // Text and level are set together or not at all.
    if (const std::optional<ChangeLine> line = changeSummaryLine(maintenance, nowSecs)) {
        device.changeText = line->text;
        device.changeLevel = line->level;
    }
}

bool validChangeDay(const QString& day) {
    const QString format = QStringLiteral("yyyy-MM-dd");
    const QDate date = QDate::fromString(day, format);
    // Formatting the parsed date again and comparing it with the input rejects any string that is
    // not exactly how the format writes that date.
    return date.isValid() && date.year() >= 1970 && date.toString(format) == day;
}

std::optional<ChangeLine> changeSummaryLine(const QJsonObject& maintenance, qint64 nowSecs) {
    const QJsonObject changes = maintenance.value(QLatin1String("changes")).toObject();
    const QString day = changes.value(QLatin1String("day")).toString();
    if (!validChangeDay(day))
        return std::nullopt;
    // Must be exactly "Asia/Shanghai"; a missing field compares unequal and fails.
    if (changes.value(QLatin1String("timezone")) != QJsonValue(QStringLiteral("Asia/Shanghai")))
        return std::nullopt;
    Counts counts;
    Coverage coverage;
    bool hardwareChanged = false;
    // Short-circuits, so coverage and categories are read only after the counts pass.
    if (!readCounts(changes, &counts) || !readCoverage(changes, &coverage) ||
        !readChangedCategories(changes, &hardwareChanged))
        return std::nullopt;

    // A string comparison of the summary's day with today's date at UTC+8.
    const bool today = day == dayAtUtc8(nowSecs);
    // Checked in this order: today's changes, any history, pending baselines, a stale day, then
    // full or limited coverage. Example: day is today, today_count 3, "hardware" listed gives
    // "MM-dd · 3 项变化" at level 2 (amber); day.mid(5) drops the "yyyy-" prefix.
    if (today && counts.today > 0) {
        return ChangeLine{QStringLiteral("%1 · %2 项变化").arg(day.mid(5)).arg(counts.today),
                          hardwareChanged ? 2 : 4};
    }
    // Also reached when the day is today but today_count is 0.
    if (counts.total > 0)
        return ChangeLine{QStringLiteral("查看历史变化"), 4};
    if (coverage.anyPending)
        return ChangeLine{QStringLiteral("正在建立变化基线"), 0};
    // Reached only when nothing has ever changed and no baseline is pending.
    if (!today)
        return ChangeLine{QStringLiteral("变化待更新"), 0};
    if (coverage.allComplete)
        return ChangeLine{QStringLiteral("暂无新增变化"), 1};
    return ChangeLine{QStringLiteral("变化覆盖受限"), 0};
}

}  // namespace vexora
