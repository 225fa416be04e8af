#pragma once

#include <QSettings>
#include <QString>
#include <QStringList>

// Process-wide role, command-line options, data directory and settings.
// initApp runs once on the main thread before anything else of the shared code.
namespace vexora {

// Process roles, fixed at program entry.
enum class AppRole : int { Agent = 0, Controller = 1 };

void initApp(int role, const QStringList& args);
int appRole();
bool isAgent();
bool startMinimized();

// Values given with "--api" and "--server" (empty when absent).
QString apiOverride();
QString serverOverride();

// "<generic config location>/VexoraNetBar", created (mode 0700) on the first call only.
QString dataDir();

// The role's INI settings ("ctl.ini" or "agent.ini" in the data directory).
QSettings& settings();

// Writes pending settings and keeps the file private to the user. False when
// the file did not take them (a full disk, a read-only home, a file owned by
// another user): the values stay in memory and the next call tries again.
// `problem`, when given, is then filled with the cause in the user's words.
bool syncSettings(QString* problem = nullptr);

// Why the settings file cannot be written now (see writeProblem); empty when
// a trial write beside it succeeds.
QString settingsWriteProblem();

// "ctl.log" or "agent.log" in the data directory; computed on every call.
QString logFilePath();

// Sets owner read/write only (0600) on an existing file; false when that fails.
bool makePrivateFile(const QString& path);

// Deployment code or café token: white space removed, upper-cased.
QString normalizeCode(const QString& code);

}  // namespace vexora
