#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

namespace vexora {

// One device of the operator's café feed, as the dashboard and each card keep it.
struct DeviceInfo {
    QString key;       // café id, "/", device id: the identity across refreshes
    QString deviceId;  // signalling id of the device
    QString name;
    QString cafeName;
    QString category;
    QString osName;
    QString version;
    qint64 id = 0;
    qint64 cafeId = 0;
    bool online = false;
    bool permRemote = false;
    bool summaryFresh = false;
    int healthLevel = 0;
    int securityLevel = 0;
    int loadLevel = 0;
    int cpuPercent = -1;
    int memoryPercent = -1;
    QString changeText;
    int changeLevel = 0;
};

// One café of the feed with its devices, in the server's order.
struct CafeGroup {
    qint64 id = 0;
    QString name;
    QList<DeviceInfo> devices;
};

// The reply of the cafés request turned into records; malformed cafés and
// devices are left out, and so is a café id or device key that the same reply
// already gave (one card per device, counted once).
QList<CafeGroup> parseCafes(const QJsonArray& cafes, qint64 nowSecs);

// A finite, integral JSON number from 0 to 2^53 - 1; `out` untouched otherwise.
bool jsonNonNegativeInt(const QJsonValue& value, qint64* out);
int percentValue(const QJsonObject& object, const char* key, bool fresh);
int statusLevel(const QJsonObject& object, const char* key, bool fresh);
QString osDisplayName(const QString& os);
// The label that a card shows for a device's "category".
QString categoryLabel(const QString& category);

}  // namespace vexora
