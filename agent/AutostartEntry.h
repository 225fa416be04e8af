#pragma once

#include <QByteArray>
#include <QString>

namespace vexora {

// The agent's XDG autostart entry "vexora-nb-agent.desktop": where it lives,
// what it says and how it is written and removed.
class AutostartEntry {
public:
    // "<generic config location>/autostart/vexora-nb-agent.desktop".
    static QString path();
    // APPIMAGE when set and non-empty (an AppImage starts its own file), else this program.
    static QString programPath();
    // The Exec value: the program quoted by the desktop-entry rules, then "--minimized".
    static QString execValue(const QString& program);
    // The ten lines of the entry, UTF-8, each ended by a line feed.
    static QByteArray content(const QString& program);
    // Creates the folder and replaces the file whole through a temporary file
    // renamed over it, so a failed write leaves an existing entry as it was.
    static bool write(const QString& path, const QByteArray& content);
    // True when no entry is left at `path` (a missing one included).
    static bool remove(const QString& path);
};

}  // namespace vexora
