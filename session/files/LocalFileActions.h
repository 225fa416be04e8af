#pragma once

#include <QString>

#include <functional>

class QWidget;

namespace vexora {

// The file browser's changes to local files, each asked of the operator first
// (BrowserAsk: the call returns at once). `done` runs once the operator
// confirmed and the change was tried, for the view to be refreshed. Failures
// are not reported: the refreshed view shows what happened.
class LocalFileActions {
public:
    using Done = std::function<void()>;
    static void askNewFolder(QWidget* parent, const QString& folder, const Done& done);
    static void askRename(QWidget* parent, const QString& path, const Done& done);
    static void askDelete(QWidget* parent, const QString& path, const Done& done);
};

}  // namespace vexora
