#pragma once

#include <QString>

#include <functional>

class QWidget;

namespace vexora {

// The file browser's changes to local files, each asked of the operator first
// (BrowserAsk: the call returns at once). `done` runs once the operator
// confirmed and the change was tried, for the view to be refreshed; `failure`
// is empty when it worked, else the line that says what failed and why.
//
// A rename moves only within one file system, and never onto a name that is
// taken (FilePlacement): a move across disks would be a copy, which a full
// disk cuts short.
class LocalFileActions {
public:
    using Done = std::function<void(const QString& failure)>;
    static void askNewFolder(QWidget* parent, const QString& folder, const Done& done);
    static void askRename(QWidget* parent, const QString& path, const Done& done);
    static void askDelete(QWidget* parent, const QString& path, const Done& done);

    // The acts themselves, once the operator agreed: the failure line, or empty.
    static QString makeFolder(const QString& folder, const QString& name);
    static QString rename(const QString& path, const QString& newName);
    static QString remove(const QString& path);
};

}  // namespace vexora
