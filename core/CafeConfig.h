#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

// Deployment presets from "cafe.json" and the program's file name.
// Nothing is cached: every call reads the files again.
namespace vexora {

// Directories searched for "cafe.json" before the system directory.
QStringList configDirs();

// The file's JSON object; empty when unreadable, malformed or not an object.
QJsonObject readJsonObject(const QString& path);

// The first candidate "cafe.json" whose object is not empty.
QJsonObject loadCafeConfig(QString* foundPath);

QString apiBaseUrl();
QString signalUrl(const QString& fallback);
QString cafeToken(QString* source);

// Path of an extra PEM bundle of trusted CAs ("ca_file"), resolved against the
// directory of the "cafe.json" that names it; empty when none is set.
QString caFile();

// The built-in server endpoint behind every other source.
QString defaultApiBaseUrl();
QString defaultSignalUrl();

}  // namespace vexora
