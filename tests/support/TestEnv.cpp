/*
 * Points this process at a fresh temporary home: it creates home, config, data, cache and runtime
 * folders, sets HOME and the matching XDG variables, and restores every variable it changed when
 * destroyed. giveOwnFolders builds the same kind of tree under a given root for a child process's
 * environment, without touching this process's variables.
 */
#include "tests/support/TestEnv.h"

#include <QDir>
#include <QFile>

namespace vexora::test {

TestEnv::TestEnv() : dir_(QDir::tempPath() + QStringLiteral("/vexora-test-XXXXXX")) {
    const QString base = dir_.path();
    for (const char* sub : {"home", "config", "data", "cache", "runtime"})
        QDir().mkpath(base + QLatin1Char('/') + QLatin1String(sub));
    // The runtime directory must be private or D-Bus, PulseAudio and Wayland refuse it.
    QFile::setPermissions(runtimeDir(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    set("HOME", home().toUtf8());
    set("XDG_CONFIG_HOME", configHome().toUtf8());
    set("XDG_DATA_HOME", (base + QStringLiteral("/data")).toUtf8());
    set("XDG_CACHE_HOME", (base + QStringLiteral("/cache")).toUtf8());
    set("XDG_RUNTIME_DIR", runtimeDir().toUtf8());
}

TestEnv::~TestEnv() {
    // Restores in reverse order, so a variable set twice ends at its value from before the first
    // set.
    for (auto it = saved_.crbegin(); it != saved_.crend(); ++it) {
        // A leading zero byte is the marker set() stores for a variable that was unset before.
        if (it->second.startsWith('\0'))
            qunsetenv(it->first.constData());
        else
            qputenv(it->first.constData(), it->second);
    }
}

QString TestEnv::home() const {
    return dir_.path() + QStringLiteral("/home");
}
QString TestEnv::configHome() const {
    return dir_.path() + QStringLiteral("/config");
}
QString TestEnv::runtimeDir() const {
    return dir_.path() + QStringLiteral("/runtime");
}

void TestEnv::set(const char* name, const QByteArray& value) {
    // An unset variable is saved as a single zero byte, so it stays distinct from a variable that
    // was set but empty.
    const QByteArray old = qEnvironmentVariableIsSet(name) ? qgetenv(name) : QByteArray(1, '\0');
    saved_.append({QByteArray(name), old});
    qputenv(name, value);
}

void TestEnv::giveOwnFolders(QProcessEnvironment& env, const QString& root) {
    const QList<QPair<const char*, const char*>> dirs{{"HOME", "/home"},
                                                      {"XDG_CONFIG_HOME", "/config"},
                                                      {"XDG_DATA_HOME", "/data"},
                                                      {"XDG_CACHE_HOME", "/cache"},
                                                      {"XDG_STATE_HOME", "/state"},
                                                      {"XDG_RUNTIME_DIR", "/run"}};
    for (const auto& d : dirs) {
        const QString path = root + QLatin1String(d.second);
        QDir().mkpath(path);
        // Each folder is made owner-only, as the runtime directory is in the constructor.
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        env.insert(QLatin1String(d.first), path);
    }
}

}  // namespace vexora::test
