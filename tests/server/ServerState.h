#pragma once

#include <QJsonObject>
#include <QString>

namespace vexora::testserver {

// The server's in-memory data: one JSON object, seeded from a file and changed
// through the test-control interface. Endpoints read the keys they need.
class ServerState {
public:
    // Reads the seed file; false (with `error` set) when it is unreadable or
    // not a JSON object. An empty path keeps the defaults.
    bool load(const QString& path, QString* error);

    // Replaces the given top-level keys.
    void merge(const QJsonObject& values);

    const QJsonObject& data() const { return data_; }
    QJsonValue value(const QString& key) const { return data_.value(key); }

    bool bearerValid(const QString& token) const;
    bool deviceValid(const QString& deviceId, const QString& deviceToken) const;
    bool grantValid(const QString& grant) const;

    static QJsonObject defaults();

private:
    QJsonObject data_ = defaults();
};

}  // namespace vexora::testserver
