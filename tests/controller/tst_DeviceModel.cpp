// The café feed's records and pure functions: the reply read field by field,
// malformed and repeated entries left out, the derived fields, and the
// dashboard's list helpers and device-code form.
#include "controller/DeviceCardPaint.h"
#include "controller/DeviceDashboard.h"
#include "controller/DeviceModel.h"

#include <QJsonDocument>
#include <QtTest>

#include <limits>

using namespace vexora;

namespace {

// Parses the literal and returns its top-level array. Under QJsonDocument's rules, malformed JSON
// or a top-level object gives an empty array, so a typo in a test's literal shows up as zero cafés
// rather than as a parse error.
QJsonArray arrayOf(const char* json) {
    return QJsonDocument::fromJson(QByteArray(json)).array();
}

// An online device with a fresh summary holding `maintenance`.
QJsonArray oneFresh(const QJsonObject& maintenance) {
    // Copies the object so that a "stale" value the caller sets wins. Only an absent key gets
    // false, and false is the one value parseCafes counts as fresh (see
    // summaryOnlyWhenOnlineAndFresh).
    QJsonObject m = maintenance;
    if (!m.contains(QLatin1String("stale")))
        m.insert(QStringLiteral("stale"), false);
    // Builds one café with id 1 holding one online device "D", so callers read the result as
    // [0].devices[0].
    return QJsonArray{QJsonObject{
        {"id", 1},
        {"devices",
         QJsonArray{QJsonObject{{"device_id", "D"}, {"online", true}, {"maintenance", m}}}}}};
}

// Joins the devices' keys with commas in list order, so one string comparison checks both which
// devices are present and their order. An empty list gives an empty string.
QString keys(const QList<DeviceInfo>& list) {
    QStringList k;
    for (const DeviceInfo& d : list)
        k.append(d.key);
    return k.join(QLatin1Char(','));
}

}  // namespace

// Each data-driven slot has a matching _data slot that QtTest runs first to fill its rows. The
// slots call parseCafes and the free helpers directly, so no window is shown and the test runs
// without a GUI.
class TestDeviceModel : public QObject {
    Q_OBJECT
private slots:
    void nonNegativeIntRule_data();
    void nonNegativeIntRule();
    void cafeIdDecidesWhetherTheCafeStays_data();
    void cafeIdDecidesWhetherTheCafeStays();
    void deviceFieldsFromTheReply();
    void malformedDevicesAreLeftOut();
    void repeatedCafeOrDeviceIsListedOnce();
    void summaryOnlyWhenOnlineAndFresh_data();
    void summaryOnlyWhenOnlineAndFresh();
    void percentRounding_data();
    void percentRounding();
    void osDisplayNames_data();
    void osDisplayNames();
    void categoryLabels_data();
    void categoryLabels();
    void levelScale_data();
    void levelScale();
    void onlineFirstInServerOrder();
    void deviceCodeGroups_data();
    void deviceCodeGroups();
};

// The rows pin the accepted range from both ends. Integral numbers from 0 up to 2^53-1 pass and
// 2^53 fails. Non-numbers, negatives, fractions, NaN and infinity fail too.
void TestDeviceModel::nonNegativeIntRule_data() {
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<qint64>("result");
    QTest::newRow("0") << QJsonValue(0) << true << qint64(0);
    QTest::newRow("12") << QJsonValue(12) << true << qint64(12);
    QTest::newRow("2^53-1") << QJsonValue(9007199254740991.0) << true << qint64(9007199254740991);
    QTest::newRow("2^53") << QJsonValue(9007199254740992.0) << false << qint64(-7);
    QTest::newRow("1e300") << QJsonValue(1e300) << false << qint64(-7);
    QTest::newRow("negative") << QJsonValue(-1) << false << qint64(-7);
    QTest::newRow("fraction") << QJsonValue(3.5) << false << qint64(-7);
    QTest::newRow("string") << QJsonValue(QStringLiteral("12")) << false << qint64(-7);
    QTest::newRow("bool") << QJsonValue(true) << false << qint64(-7);
    QTest::newRow("null") << QJsonValue(QJsonValue::Null) << false << qint64(-7);
    QTest::newRow("nan") << QJsonValue(std::numeric_limits<double>::quiet_NaN()) << false
                         << qint64(-7);
    QTest::newRow("infinity") << QJsonValue(std::numeric_limits<double>::infinity()) << false
                              << qint64(-7);
}

void TestDeviceModel::nonNegativeIntRule() {
    QFETCH(QJsonValue, value);
    QFETCH(bool, ok);
    QFETCH(qint64, result);
    qint64 out = -7;  // untouched on failure
    QCOMPARE(jsonNonNegativeInt(value, &out), ok);
    QCOMPARE(out, result);
}

// Each row builds a one-café array. A café stays only when its id is a positive integer number up
// to 2^53-1. A kept café with no usable "devices" array stays with zero devices rather than being
// dropped. Non-object elements of the top array are skipped without affecting the others.
void TestDeviceModel::cafeIdDecidesWhetherTheCafeStays_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<int>("cafes");
    QTest::addColumn<int>("devices");
    // A shared device fragment is appended to each row, so the rows differ only in the café id.
    const char* dev = R"("devices":[{"device_id":"D"}])";
    QTest::newRow("missing") << QByteArray(R"([{)") + dev + "}]" << 0 << 0;
    QTest::newRow("zero") << QByteArray(R"([{"id":0,)") + dev + "}]" << 0 << 0;
    QTest::newRow("negative") << QByteArray(R"([{"id":-4,)") + dev + "}]" << 0 << 0;
    QTest::newRow("fraction") << QByteArray(R"([{"id":3.5,)") + dev + "}]" << 0 << 0;
    QTest::newRow("string") << QByteArray(R"([{"id":"3",)") + dev + "}]" << 0 << 0;
    QTest::newRow("2^53") << QByteArray(R"([{"id":9007199254740992,)") + dev + "}]" << 0 << 0;
    QTest::newRow("2^53-1") << QByteArray(R"([{"id":9007199254740991,)") + dev + "}]" << 1 << 1;
    QTest::newRow("no devices key") << QByteArray(R"([{"id":5}])") << 1 << 0;
    QTest::newRow("devices not an array")
        << QByteArray(R"([{"id":5,"devices":{"device_id":"D"}}])") << 1 << 0;
    QTest::newRow("elements not objects") << QByteArray(R"([1,"x",null,[],{"id":2}])") << 1 << 0;
}

void TestDeviceModel::cafeIdDecidesWhetherTheCafeStays() {
    QFETCH(QByteArray, json);
    QFETCH(int, cafes);
    QFETCH(int, devices);
    // Totals the devices over all groups, so each row checks both whether the café survives and
    // whether its devices were read.
    const QList<CafeGroup> g = parseCafes(QJsonDocument::fromJson(json).array(), 0);
    QCOMPARE(g.size(), cafes);
    int n = 0;
    for (const CafeGroup& c : g)
        n += int(c.devices.size());
    QCOMPARE(n, devices);
}

// One reply covers the per-field rules. The device id, device name, version and OS are trimmed,
// while the café name and category are kept as sent. Only JSON booleans count for online and
// perm_remote. A fractional device id reads as 0, and a blank name falls back to the device id.
void TestDeviceModel::deviceFieldsFromTheReply() {
    const QList<CafeGroup> g = parseCafes(arrayOf(R"([
        {"id":12,"name":"  网吧 A ","perm_remote":true,"devices":[
          {"id":7,"device_id":"  123456789 ","name":"  前台  ","category":" server",
           "os":"Windows 11","version":" 1.5.15 ","online":true,
           "maintenance":{"stale":false,"health":"healthy","security":"warning",
                          "load":"critical","cpu_percent":69,"memory_percent":99.5}},
          {"id":9.5,"device_id":"ABC","name":"   ","online":"true","os":"  kylin V10 "}]},
        {"id":13,"perm_remote":"yes","devices":[{"device_id":"ABC"}]}])"),
                                          0);
    QCOMPARE(g.size(), 2);
    QCOMPARE(g[0].id, qint64(12));
    QCOMPARE(g[0].name, QStringLiteral("  网吧 A "));  // as sent
    const DeviceInfo& a = g[0].devices[0];
    // The key joins the café id and the trimmed device id with a slash, so the padding around the
    // code is gone from both the key and deviceId.
    QCOMPARE(a.key, QStringLiteral("12/123456789"));
    QCOMPARE(a.deviceId, QStringLiteral("123456789"));
    QCOMPARE(a.name, QStringLiteral("前台"));
    QCOMPARE(a.cafeName, QStringLiteral("  网吧 A "));
    QCOMPARE(a.category, QStringLiteral(" server"));  // not trimmed
    // "Windows 11" goes through osDisplayName and comes out as the family name. The second
    // device's unknown OS is only trimmed.
    QCOMPARE(a.osName, QStringLiteral("Windows"));
    QCOMPARE(a.version, QStringLiteral("1.5.15"));
    QCOMPARE(a.id, qint64(7));
    QCOMPARE(a.cafeId, qint64(12));
    QVERIFY(a.online && a.permRemote && a.summaryFresh);
    // The three maintenance texts map to levels 1, 2 and 3, the scale levelScale checks.
    QCOMPARE(a.healthLevel, 1);
    QCOMPARE(a.securityLevel, 2);
    QCOMPARE(a.loadLevel, 3);
    QCOMPARE(a.cpuPercent, 69);
    // 99.5 rounds up to 100, the top of the accepted percent range (see percentRounding).
    QCOMPARE(a.memoryPercent, 100);
    // The reply carries no change data, so the device gets this fixed text with level 0.
    QCOMPARE(a.changeText, QStringLiteral("变化待上报"));
    QCOMPARE(a.changeLevel, 0);
    const DeviceInfo& b = g[0].devices[1];
    QCOMPARE(b.name, QStringLiteral("ABC"));  // blank name: the device id
    QCOMPARE(b.id, qint64(0));                // fractional id
    QVERIFY(!b.online);                       // the string form of true
    QCOMPARE(b.osName, QStringLiteral("kylin V10"));
    // This device has no maintenance object, so its summary is not fresh and the percent keeps the
    // -1 "none" value.
    QCOMPARE(b.cpuPercent, -1);
    // Same code under another café: another key; a permission that is no boolean is none.
    const DeviceInfo& c = g[1].devices[0];
    QCOMPARE(c.key, QStringLiteral("13/ABC"));
    QVERIFY(!c.permRemote);
    QCOMPARE(g[1].name, QString());
}

// A device is kept only when device_id is a string that is non-blank after trimming. A missing,
// blank or numeric id drops just that device, as does any non-object element, and the café itself
// stays.
void TestDeviceModel::malformedDevicesAreLeftOut() {
    const QList<CafeGroup> g = parseCafes(arrayOf(R"([{"id":1,"devices":[
        {"name":"no id"},{"device_id":"   "},{"device_id":42},"str",7,null,
        {"device_id":"ok"}]}])"),
                                          0);
    QCOMPARE(g.size(), 1);
    QCOMPARE(keys(g[0].devices), QStringLiteral("1/ok"));
}

// Devices collide on the trimmed id within one café, so "A" and " A " are the same device. Cafés
// collide on their id across the array. The first occurrence is kept and later ones are dropped
// whole, so café 1's second entry adds neither its name nor device C. The same code under café 2
// has a different key and is kept.
void TestDeviceModel::repeatedCafeOrDeviceIsListedOnce() {
    const QList<CafeGroup> g = parseCafes(arrayOf(R"([
        {"id":1,"name":"first","devices":[{"device_id":"A","name":"a1"},{"device_id":"B"},
                                          {"device_id":" A ","name":"a2"}]},
        {"id":2,"devices":[{"device_id":"A"}]},
        {"id":1,"name":"again","devices":[{"device_id":"C"}]}])"),
                                          0);
    QCOMPARE(g.size(), 2);
    QCOMPARE(g[0].name, QStringLiteral("first"));
    QCOMPARE(keys(g[0].devices), QStringLiteral("1/A,1/B"));
    QCOMPARE(g[0].devices[0].name, QStringLiteral("a1"));  // the first one is kept
    QCOMPARE(keys(g[1].devices), QStringLiteral("2/A"));
}

// A summary is fresh only when all three hold: online is true, maintenance is an object, and
// "stale" is the JSON boolean false. A missing stale key or the string "false" counts as stale.
void TestDeviceModel::summaryOnlyWhenOnlineAndFresh_data() {
    QTest::addColumn<QByteArray>("device");
    QTest::addColumn<bool>("fresh");
    const char* m = R"("health":"healthy","cpu_percent":50)";
    QTest::newRow("online, stale false")
        << QByteArray(R"({"online":true,"maintenance":{"stale":false,)") + m + "}}" << true;
    QTest::newRow("offline") << QByteArray(R"({"online":false,"maintenance":{"stale":false,)") + m +
                                    "}}"
                             << false;
    QTest::newRow("no stale") << QByteArray(R"({"online":true,"maintenance":{)") + m + "}}"
                              << false;
    QTest::newRow("stale true") << QByteArray(R"({"online":true,"maintenance":{"stale":true,)") +
                                       m + "}}"
                                << false;
    QTest::newRow("stale as string")
        << QByteArray(R"({"online":true,"maintenance":{"stale":"false",)") + m + "}}" << false;
    QTest::newRow("maintenance not an object")
        << QByteArray(R"({"online":true,"maintenance":[1]})") << false;
}

void TestDeviceModel::summaryOnlyWhenOnlineAndFresh() {
    QFETCH(QByteArray, device);
    QFETCH(bool, fresh);
    // Adds device_id "D" so the device survives parsing, then wraps it in café 1.
    QJsonObject d = QJsonDocument::fromJson(device).object();
    d.insert(QStringLiteral("device_id"), QStringLiteral("D"));
    const DeviceInfo info =
        parseCafes(QJsonArray{QJsonObject{{"id", 1}, {"devices", QJsonArray{d}}}}, 0)[0].devices[0];
    QCOMPARE(info.summaryFresh, fresh);
    // A summary that is not fresh leaves health at 0 and cpu at -1, so the maintenance values are
    // read only when fresh. No row sends memory, so it stays -1 in every case.
    QCOMPARE(info.healthLevel, fresh ? 1 : 0);
    QCOMPARE(info.cpuPercent, fresh ? 50 : -1);
    QCOMPARE(info.memoryPercent, -1);
}

// The accepted percent range is 0 to 100. 100.2 is rejected even though it would round to 100, so
// the bound applies to the value as sent; 99.5 rounds to 100 and 0.4 to 0. Strings, null and huge
// numbers give -1.
void TestDeviceModel::percentRounding_data() {
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<int>("percent");
    QTest::newRow("99.5") << QJsonValue(99.5) << 100;
    QTest::newRow("0.4") << QJsonValue(0.4) << 0;
    QTest::newRow("0") << QJsonValue(0) << 0;
    QTest::newRow("100") << QJsonValue(100) << 100;
    QTest::newRow("100.2") << QJsonValue(100.2) << -1;
    QTest::newRow("-1") << QJsonValue(-1) << -1;
    QTest::newRow("string 50") << QJsonValue(QStringLiteral("50")) << -1;
    QTest::newRow("1e300") << QJsonValue(1e300) << -1;
    QTest::newRow("null") << QJsonValue(QJsonValue::Null) << -1;
}

void TestDeviceModel::percentRounding() {
    QFETCH(QJsonValue, value);
    QFETCH(int, percent);
    const QJsonObject m{{"cpu_percent", value}};
    // A false third argument gives -1 whatever the value, which is the stale-summary case. The
    // last line checks that parseCafes applies the same rule to a fresh device.
    QCOMPARE(percentValue(m, "cpu_percent", true), percent);
    QCOMPARE(percentValue(m, "cpu_percent", false), -1);
    QCOMPARE(parseCafes(oneFresh(m), 0)[0].devices[0].cpuPercent, percent);
}

// Family names match case-insensitively anywhere in the text ("Darwin 23", "iPhone", "Ubuntu
// Linux"). The bare word "win" counts only as the whole untrimmed text, so " win " matches no
// family and comes back trimmed, like "Kylin".
void TestDeviceModel::osDisplayNames_data() {
    QTest::addColumn<QString>("os");
    QTest::addColumn<QString>("shown");
    QTest::newRow("Windows 11") << "Windows 11"
                                << "Windows";
    QTest::newRow("win") << "win"
                         << "Windows";
    QTest::newRow("WIN") << "WIN"
                         << "Windows";
    QTest::newRow(" win ") << " win "
                           << "win";
    QTest::newRow("Darwin") << "Darwin 23"
                            << "macOS";
    QTest::newRow("macOS") << "Mac OS X"
                           << "macOS";
    QTest::newRow("Ubuntu Linux") << "Ubuntu Linux 22.04"
                                  << "Linux";
    QTest::newRow("Android") << "Android 14"
                             << "Android";
    QTest::newRow("iOS") << "iOS 17"
                         << "iOS";
    QTest::newRow("iPhone") << "iPhone"
                            << "iOS";
    QTest::newRow("Kylin") << "  Kylin V10 SP1 "
                           << "Kylin V10 SP1";
    QTest::newRow("empty") << ""
                           << "";
    // "windows" is tried before "ios": a Windows name never reads as iOS.
    QTest::newRow("first row wins") << "WindowsIOS"
                                    << "Windows";
}

void TestDeviceModel::osDisplayNames() {
    QFETCH(QString, os);
    QFETCH(QString, shown);
    QCOMPARE(osDisplayName(os), shown);
}

// Matching is exact and case-sensitive, so "Server" and " server" fall to the default label, as
// the empty string does. monitor and camera share one label, and cashier and pos share another.
void TestDeviceModel::categoryLabels_data() {
    QTest::addColumn<QString>("category");
    QTest::addColumn<QString>("label");
    QTest::newRow("server") << "server"
                            << "服务器";
    QTest::newRow("Server") << "Server"
                            << "电脑";
    QTest::newRow("monitor") << "monitor"
                             << "专用终端";
    QTest::newRow("camera") << "camera"
                            << "专用终端";
    QTest::newRow("cashier") << "cashier"
                             << "办公电脑";
    QTest::newRow("pos") << "pos"
                         << "办公电脑";
    QTest::newRow("empty") << ""
                           << "电脑";
    QTest::newRow(" server") << " server"
                             << "电脑";
}

void TestDeviceModel::categoryLabels() {
    QFETCH(QString, category);
    QFETCH(QString, label);
    QCOMPARE(categoryLabel(category), label);
}

// Only the exact lowercase words map to levels 1 to 3. Any other text, "Healthy" included, is
// level 0 with the level-0 colors and a dash. The load wording differs from the plain wording only
// at levels 2 and 3.
void TestDeviceModel::levelScale_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("level");
    QTest::addColumn<QString>("color");
    QTest::addColumn<QString>("background");
    QTest::addColumn<QString>("plain");
    QTest::addColumn<QString>("load");
    QTest::newRow("healthy") << QByteArray("healthy") << 1 << "#16855e"
                             << "#eaf8f0"
                             << "正常"
                             << "正常";
    QTest::newRow("warning") << QByteArray("warning") << 2 << "#a96c10"
                             << "#fff5df"
                             << "关注"
                             << "繁忙";
    QTest::newRow("critical") << QByteArray("critical") << 3 << "#cd424f"
                              << "#ffebee"
                              << "异常"
                              << "过高";
    QTest::newRow("Healthy") << QByteArray("Healthy") << 0 << "#8993a6"
                             << "#f3f5fa"
                             << "—"
                             << "—";
    QTest::newRow("other") << QByteArray("ok") << 0 << "#8993a6"
                           << "#f3f5fa"
                           << "—"
                           << "—";
}

void TestDeviceModel::levelScale() {
    QFETCH(QByteArray, text);
    QFETCH(int, level);
    QFETCH(QString, color);
    QFETCH(QString, background);
    QFETCH(QString, plain);
    QFETCH(QString, load);
    const QJsonObject m{{"health", QString::fromLatin1(text)}};
    QCOMPARE(statusLevel(m, "health", true), level);
    // With the read gate off, the level is 0 whatever the text, as for a stale summary.
    QCOMPARE(statusLevel(m, "health", false), 0);
    QCOMPARE(levelColor(level).name(), color);
    QCOMPARE(levelBackground(level).name(), background);
    QCOMPARE(levelText(level, false), plain);
    QCOMPARE(levelText(level, true), load);
    // Level 4 has colors of its own but no text, and a negative level takes the level-0 color. The
    // color helpers therefore accept values statusLevel never returns.
    QCOMPARE(levelColor(4).name(), QStringLiteral("#3874d4"));
    QCOMPARE(levelBackground(4).name(), QStringLiteral("#edf3ff"));
    QCOMPARE(levelText(4, true), QStringLiteral("—"));
    QCOMPARE(levelColor(-3).name(), QStringLiteral("#8993a6"));
}

// Café 0 means every café. Online devices come first, and each part keeps server order across
// cafés (b, d, then a, c, e). A café id that is not in the list gives an empty list.
void TestDeviceModel::onlineFirstInServerOrder() {
    const QList<CafeGroup> g = parseCafes(arrayOf(R"([
        {"id":1,"devices":[{"device_id":"a"},{"device_id":"b","online":true},{"device_id":"c"}]},
        {"id":2,"devices":[{"device_id":"d","online":true},{"device_id":"e"}]}])"),
                                          0);
    QCOMPARE(keys(devicesOfCafe(g, 0)), QStringLiteral("1/b,2/d,1/a,1/c,2/e"));
    QCOMPARE(keys(devicesOfCafe(g, 2)), QStringLiteral("2/d,2/e"));
    QCOMPARE(keys(devicesOfCafe(g, 3)), QString());
    // With true only online devices remain. Café 1 with false gives café 1's devices in the same
    // online-first order.
    QCOMPARE(keys(visibleDevices(g, 0, true)), QStringLiteral("1/b,2/d"));
    QCOMPARE(keys(visibleDevices(g, 1, false)), QStringLiteral("1/b,1/a,1/c"));
}

// Only a code of exactly nine characters, of any kind, is split into three groups of three with
// spaces. Eight, ten or no characters come back unchanged.
void TestDeviceModel::deviceCodeGroups_data() {
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("shown");
    QTest::newRow("9 digits") << "123456789"
                              << "123 456 789";
    QTest::newRow("9 letters") << "ABCDEFGHI"
                               << "ABC DEF GHI";
    QTest::newRow("8") << "12345678"
                       << "12345678";
    QTest::newRow("10") << "1234567890"
                        << "1234567890";
    QTest::newRow("empty") << ""
                           << "";
}

void TestDeviceModel::deviceCodeGroups() {
    QFETCH(QString, code);
    QFETCH(QString, shown);
    QCOMPARE(formatDeviceCode(code), shown);
}

QTEST_GUILESS_MAIN(TestDeviceModel)
#include "tst_DeviceModel.moc"
