/*
 * Turns the server's café feed into CafeGroup and DeviceInfo records and skips entries that fail
 * its checks. parseCafes checks each café and builds each device with parseDevice. It passes each
 * device, with its maintenance object and the clock, to applyChangeSummary, and keeps only the
 * first device per key. The helpers read JSON strictly: integers must be exact, booleans must be
 * JSON booleans, and maintenance levels and percentages count only while the device is online and
 * its summary is explicitly not stale.
 */
#include "controller/DeviceModel.h"

#include "controller/ChangeSummary.h"

#include <QSet>

#include <cmath>

namespace vexora {
namespace {

// Above this a double no longer holds every integer exactly, so larger ids are rejected.
constexpr double kMaxExactInt = 9007199254740991.0;  // 2^53 - 1

// The daily change line waits for its summary; until then it says so.
const QString kChangePending = QStringLiteral("变化待上报");

DeviceInfo parseDevice(const QJsonObject& d, const CafeGroup& cafe, bool permRemote) {
    DeviceInfo info;
    info.cafeId = cafe.id;
    info.cafeName = cafe.name;
    // The result is ignored: an id that fails the check leaves info.id at its default.
    jsonNonNegativeInt(d.value(QLatin1String("id")), &info.id);
    info.deviceId = d.value(QLatin1String("device_id")).toString().trimmed();
    // Café 12 with device_id " pc-01 " gives key "12/pc-01"; the same device_id in two cafés gives
    // two different keys.
    info.key = QString::number(cafe.id) + QLatin1Char('/') + info.deviceId;
    info.name = d.value(QLatin1String("name")).toString().trimmed();
    if (info.name.isEmpty())
        info.name = info.deviceId;
    info.category = d.value(QLatin1String("category")).toString();
    info.osName = osDisplayName(d.value(QLatin1String("os")).toString());
    info.version = d.value(QLatin1String("version")).toString().trimmed();
    const QJsonValue online = d.value(QLatin1String("online"));
    // Only a JSON true counts: the string "true" or the number 1 leaves the device offline.
    info.online = online.isBool() && online.toBool();
    info.permRemote = permRemote;
    const QJsonObject m = d.value(QLatin1String("maintenance")).toObject();
    const QJsonValue stale = m.value(QLatin1String("stale"));
    // A missing stale field counts as not fresh, so the levels below read 0 and the percentages
    // -1.
    info.summaryFresh = info.online && stale.isBool() && !stale.toBool();
    info.healthLevel = statusLevel(m, "health", info.summaryFresh);
    info.securityLevel = statusLevel(m, "security", info.summaryFresh);
    info.loadLevel = statusLevel(m, "load", info.summaryFresh);
    info.cpuPercent = percentValue(m, "cpu_percent", info.summaryFresh);
    info.memoryPercent = percentValue(m, "memory_percent", info.summaryFresh);
    info.changeText = kChangePending;
    return info;
}

}  // namespace

bool jsonNonNegativeInt(const QJsonValue& value, qint64* out) {
    if (!value.isDouble())
        return false;
    const double v = value.toDouble();
    // 3.0 gives 3; 3.5, -1, NaN and 2^53 fail and leave *out untouched.
    if (!std::isfinite(v) || v < 0 || v > kMaxExactInt || std::floor(v) != v)
        return false;
    *out = static_cast<qint64>(v);
    return true;
}

int percentValue(const QJsonObject& object, const char* key, bool fresh) {
    if (!fresh)
        return -1;
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isDouble())
        return -1;
    const double v = value.toDouble();
    if (!std::isfinite(v) || v < 0 || v > 100)
        return -1;
    // Rounds half up: 42.5 gives 43 and 99.6 gives 100.
    return static_cast<int>(std::floor(v + 0.5));
}

int statusLevel(const QJsonObject& object, const char* key, bool fresh) {
    if (!fresh)
        return 0;
    const QString text = object.value(QLatin1String(key)).toString();
    if (text == QLatin1String("healthy"))
        return 1;
    if (text == QLatin1String("warning"))
        return 2;
    if (text == QLatin1String("critical"))
        return 3;
    // Only these three exact lower-case words map to a level; level 4 never comes from here.
    return 0;
}

QString osDisplayName(const QString& os) {
    const QString lower = os.toLower();
    // win is matched only as the whole string, because darwin contains it.
    if (lower == QLatin1String("win") || lower.contains(QLatin1String("windows")))
        return QStringLiteral("Windows");
    if (lower.contains(QLatin1String("mac")) || lower.contains(QLatin1String("darwin")))
        return QStringLiteral("macOS");
    if (lower.contains(QLatin1String("linux")))
        return QStringLiteral("Linux");
    if (lower.contains(QLatin1String("android")))
        return QStringLiteral("Android");
    if (lower.contains(QLatin1String("ios")) || lower.contains(QLatin1String("iphone")))
        return QStringLiteral("iOS");
    // Unknown systems keep their own spelling, trimmed.
    return os.trimmed();
}

QString categoryLabel(const QString& category) {
    if (category == QLatin1String("server"))
        return QStringLiteral("服务器");
    if (category == QLatin1String("monitor") || category == QLatin1String("camera"))
        return QStringLiteral("专用终端");
    if (category == QLatin1String("cashier") || category == QLatin1String("pos"))
        return QStringLiteral("办公电脑");
    return QStringLiteral("电脑");
}

QList<CafeGroup> parseCafes(const QJsonArray& cafes, qint64 nowSecs) {
    QList<CafeGroup> groups;
    QSet<qint64> cafeIds;
    QSet<QString> keys;
    for (const QJsonValue& cv : cafes) {
        if (!cv.isObject())
            continue;
        const QJsonObject c = cv.toObject();
        CafeGroup cafe;
        // Ids must be 1 or more, because 0 is the all-cafés value of the dashboard filter.
        if (!jsonNonNegativeInt(c.value(QLatin1String("id")), &cafe.id) || cafe.id < 1)
            continue;
        // A repeated café would give its devices two cards and count them twice.
        if (cafeIds.contains(cafe.id))
            continue;
        cafeIds.insert(cafe.id);
        cafe.name = c.value(QLatin1String("name")).toString();
        const QJsonValue perm = c.value(QLatin1String("perm_remote"));
        const bool permRemote = perm.isBool() && perm.toBool();
        for (const QJsonValue& dv : c.value(QLatin1String("devices")).toArray()) {
            if (!dv.isObject())
                continue;
            DeviceInfo info = parseDevice(dv.toObject(), cafe, permRemote);
            applyChangeSummary(info, dv.toObject().value(QLatin1String("maintenance")).toObject(),
                               nowSecs);
            // An empty device_id or a key already seen is skipped, so the first device with a
            // given key wins.
            if (info.deviceId.isEmpty() || keys.contains(info.key))
                continue;
            keys.insert(info.key);
            cafe.devices.append(info);
        }
        groups.append(cafe);
    }
    return groups;
}

}  // namespace vexora
