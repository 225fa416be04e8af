#include "core/App.h"

#include "core/WriteCheck.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QRegularExpression>
#include <QStandardPaths>

#include <memory>

namespace vexora {
namespace {

// Written only by initApp, before any other thread exists.
struct Options {
    int role = 0;
    QString api;
    QString server;
    bool minimized = false;
};

Options& options() {
    static Options opts;
    return opts;
}

// Value of "--name=value" when arg has that form.
bool takeInlineValue(const QString& arg, const QString& name, QString* value) {
    const QString prefix = name + QLatin1Char('=');
    if (!arg.startsWith(prefix))
        return false;
    *value = arg.mid(prefix.size());
    return true;
}

constexpr QFile::Permissions kOwnerOnly = QFile::ReadOwner | QFile::WriteOwner;
constexpr QFile::Permissions kOwnerDir = kOwnerOnly | QFile::ExeOwner;

}  // namespace

void initApp(int role, const QStringList& args) {
    Options& o = options();
    o = Options{};
    o.role = role;
    for (int i = 0; i < args.size();) {
        const QString& a = args.at(i);
        const bool hasNext = i + 1 < args.size();
        if (a == QLatin1String("--api") && hasNext) {
            o.api = args.at(i + 1);
            i += 2;
        } else if (takeInlineValue(a, QStringLiteral("--api"), &o.api)) {
            ++i;
        } else if (a == QLatin1String("--server") && hasNext) {
            o.server = args.at(i + 1);
            i += 2;
        } else if (takeInlineValue(a, QStringLiteral("--server"), &o.server)) {
            ++i;
        } else {
            if (a == QLatin1String("--minimized"))
                o.minimized = true;
            ++i;
        }
    }
}

int appRole() {
    return options().role;
}
bool isAgent() {
    return options().role == static_cast<int>(AppRole::Agent);
}
bool startMinimized() {
    return options().minimized;
}
QString apiOverride() {
    return options().api;
}
QString serverOverride() {
    return options().server;
}

QString dataDir() {
    // Function-local static: thread-safe one-time initialisation.
    static const QString dir = [] {
        const QString d = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                          QStringLiteral("/VexoraNetBar");
        QDir().mkpath(d);
        // Settings, logs and the screen-cast token hold secrets.
        QFile::setPermissions(d, kOwnerDir);
        return d;
    }();
    return dir;
}

namespace {

QString settingsPath() {
    return dataDir() + (isAgent() ? QStringLiteral("/agent.ini") : QStringLiteral("/ctl.ini"));
}

// Creates the file with mode 0600 before Qt first writes it, so the
// settings never exist with wider permissions, even for a moment.
void precreatePrivate(const QString& path) {
    QFile f(path);
    if (!f.exists() && f.open(QIODevice::WriteOnly | QIODevice::Append, kOwnerOnly))
        f.close();
    makePrivateFile(path);
}

}  // namespace

QSettings& settings() {
    static const std::unique_ptr<QSettings> s = [] {
        const QString path = settingsPath();
        precreatePrivate(path);
        return std::make_unique<QSettings>(path, QSettings::IniFormat);
    }();
    return *s;
}

namespace {

// A QSettings keeps the first error it met for ever, so its status cannot tell
// whether this sync worked. A new object on the same file shares the pending
// values and makes its own attempt at once; a file that could not be parsed
// before it was rewritten reports a format error, and the next new object then
// tells whether the values are on disk.
bool settingsOnDisk(const QString& path) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        QSettings check(path, QSettings::IniFormat);
        if (check.status() == QSettings::NoError)
            return true;
        if (check.status() != QSettings::FormatError)
            return false;
    }
    return false;
}

}  // namespace

bool syncSettings(QString* problem) {
    QSettings& s = settings();
    s.sync();
    const bool saved = settingsOnDisk(s.fileName());
    // Qt rewrites the file through a new temporary one; keep it private.
    makePrivateFile(s.fileName());
    // The portal's restore token is a secret too; it may predate this rule.
    const QString token = dataDir() + QStringLiteral("/screencast.token");
    if (QFile::exists(token))
        makePrivateFile(token);
    if (!saved && problem) {
        *problem = settingsWriteProblem();
        if (problem->isEmpty())
            *problem = QStringLiteral("写入 %1 失败").arg(s.fileName());
    }
    return saved;
}

QString settingsWriteProblem() {
    const QString path = settingsPath();
    // Qt rewrites the whole file through a new one beside it.
    return writeProblem(path, QFileInfo(path).size() + 4096);
}

QString logFilePath() {
    return dataDir() + (isAgent() ? QStringLiteral("/agent.log") : QStringLiteral("/ctl.log"));
}

bool makePrivateFile(const QString& path) {
    return QFile::exists(path) && QFile::setPermissions(path, kOwnerOnly);
}

QString normalizeCode(const QString& code) {
    // Only ASCII white space: the expression is built without Unicode properties.
    static const QRegularExpression ws(QStringLiteral("\\s"));
    QString out = code;
    out.remove(ws);
    return out.toUpper();
}

}  // namespace vexora
