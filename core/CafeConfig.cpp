/*
 * Resolves deployment settings from cafe.json files and the program's file name, reading the files
 * again on every call. Candidates go in order: the AppImage's directory when APPIMAGE is set, the
 * executable's directory, then the system file. The URLs and the CA file come from the first
 * non-empty object, after the command-line overrides and before the built-in defaults; the café
 * token is sought in every file, then in the AppImage or executable file name.
 */
#include "core/CafeConfig.h"

#include "core/App.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRegularExpression>

namespace vexora {
namespace {

const char kDefaultHost[] = "netbar.vexora.example";
const char kSystemConfig[] = "/etc/vexora-netbar/cafe.json";

QString appImagePath() {
    // Empty when the program does not run from an AppImage, and the AppImage directory is then
    // left out.
    return qEnvironmentVariable("APPIMAGE");
}

QStringList candidateFiles() {
    QStringList files;
    for (const QString& dir : configDirs())
        files << dir + QStringLiteral("/cafe.json");
    files << QString::fromLatin1(kSystemConfig);
    return files;
}

QString stringKey(const QJsonObject& o, const char* key) {
    return o.value(QLatin1String(key)).toString().trimmed();
}

}  // namespace

QStringList configDirs() {
    QStringList dirs;
    const QString appImage = appImagePath();
    if (!appImage.isEmpty())
        dirs << QFileInfo(appImage).absolutePath();
    dirs << QCoreApplication::applicationDirPath();
    return dirs;
}

QJsonObject readJsonObject(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll());
    return doc.isObject() ? doc.object() : QJsonObject();
}

QJsonObject loadCafeConfig(QString* foundPath) {
    for (const QString& file : candidateFiles()) {
        const QJsonObject o = readJsonObject(file);
        // An empty object is skipped like an unreadable file: a file holding {} lets the next
        // candidate decide.
        if (o.isEmpty())
            continue;
        if (foundPath)
            *foundPath = file;
        return o;
    }
    return {};
}

QString defaultApiBaseUrl() {
    return QStringLiteral("https://") + QLatin1String(kDefaultHost);
}

QString defaultSignalUrl() {
    return QStringLiteral("wss://") + QLatin1String(kDefaultHost) + QStringLiteral("/ws");
}

QString apiBaseUrl() {
    if (!apiOverride().isEmpty())
        return apiOverride();
    const QString api = stringKey(loadCafeConfig(nullptr), "api");
    // A missing or blank "api" key, or no usable file at all, falls back to the built-in URL.
    return api.isEmpty() ? defaultApiBaseUrl() : api;
}

QString signalUrl(const QString& fallback) {
    if (!serverOverride().isEmpty())
        return serverOverride();
    const QString sig = stringKey(loadCafeConfig(nullptr), "signal");
    if (!sig.isEmpty())
        return sig;
    // After the override and the file key comes the caller's fallback, trimmed, and only then the
    // built-in URL.
    const QString fb = fallback.trimmed();
    return fb.isEmpty() ? defaultSignalUrl() : fb;
}

QString cafeToken(QString* source) {
    // Unlike the URLs, every candidate file is consulted in turn.
    for (const QString& file : candidateFiles()) {
        const QString token =
            normalizeCode(readJsonObject(file).value(QLatin1String("cafe_token")).toString());
        if (!token.isEmpty()) {
            if (source)
                *source = file;
            return token;
        }
    }
    // The first file name that matches wins, the AppImage's before the executable's:
    // "app-VX-abcde12345" gives "ABCDE12345".
    static const QRegularExpression re(QStringLiteral("VX-([0-9A-Za-z]{10})"));
    QStringList names;
    if (!appImagePath().isEmpty())
        names << QFileInfo(appImagePath()).fileName();
    names << QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    for (const QString& name : names) {
        const QRegularExpressionMatch m = re.match(name);
        if (m.hasMatch()) {
            if (source)
                *source = QStringLiteral("文件名 ") + name;
            return m.captured(1).toUpper();
        }
    }
    return {};
}

QString caFile() {
    QString found;
    const QString ca = stringKey(loadCafeConfig(&found), "ca_file");
    if (ca.isEmpty())
        return {};
    // A relative "ca_file" is taken against the directory of the file that named it; an absolute
    // one is kept as it is.
    return QDir(QFileInfo(found).absolutePath()).absoluteFilePath(ca);
}

}  // namespace vexora
