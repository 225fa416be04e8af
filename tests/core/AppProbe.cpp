// Runs the start-up services in a fresh process and prints what they resolved,
// so tests can check per-process state (role, file names, file-name token).
// VEXORA_PROBE_ROLE chooses the role, VEXORA_PROBE_FALLBACK the signalling fallback.
#include "core/App.h"
#include "core/CafeConfig.h"
#include "core/Logger.h"
#include "tests/support/FileMode.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

namespace {

// The number vexora::test::fileMode gives for a path, used for the data directory, settings file
// and log file in the report.
int mode(const QString& path) {
    return vexora::test::fileMode(path);
}

}  // namespace

// initApp runs before every query below because they read the per-process state it builds from the
// role and the arguments; an unset or non-numeric VEXORA_PROBE_ROLE gives role 0.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    vexora::initApp(qEnvironmentVariableIntValue("VEXORA_PROBE_ROLE"), app.arguments());

    // A key is written and synced and a log line written so the settings and log files are written
    // before their modes are read below.
    vexora::settings().setValue(QStringLiteral("Probe/Key"), QStringLiteral("value"));
    vexora::syncSettings();
    vexora::Logger::instance().open(vexora::logFilePath());
    vexora::Logger::instance().write(QStringLiteral("probe"));

    // The "<unset>" text stays in the report when cafeToken leaves source untouched.
    QString source = QStringLiteral("<unset>");
    const QString token = vexora::cafeToken(&source);
    QJsonObject o{
        {"role", vexora::appRole()},
        {"isAgent", vexora::isAgent()},
        {"minimized", vexora::startMinimized()},
        {"apiOverride", vexora::apiOverride()},
        {"serverOverride", vexora::serverOverride()},
        {"dataDir", vexora::dataDir()},
        {"dataDirMode", mode(vexora::dataDir())},
        {"settingsFile", vexora::settings().fileName()},
        {"settingsMode", mode(vexora::settings().fileName())},
        {"logFile", vexora::logFilePath()},
        {"logMode", mode(vexora::logFilePath())},
        {"api", vexora::apiBaseUrl()},
        {"signal", vexora::signalUrl(qEnvironmentVariable("VEXORA_PROBE_FALLBACK"))},
        {"cafeToken", token},
        {"tokenSource", source},
        {"caFile", vexora::caFile()},
        {"configDirs", QJsonValue::fromVariant(vexora::configDirs())},
    };
    // Compact JSON with no trailing newline goes to stdout, which runProbe parses; exit code 0
    // marks success.
    const QByteArray out = QJsonDocument(o).toJson(QJsonDocument::Compact);
    std::fwrite(out.constData(), 1, static_cast<size_t>(out.size()), stdout);
    return 0;
}
