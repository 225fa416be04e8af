#pragma once

#include <QString>

class QWidget;

namespace vexora {

// The file browser's changes to local files, each asked of the operator first.
// Failures are not reported: the refreshed view shows what happened.
class LocalFileActions {
public:
    // True when the operator confirmed (the view is then refreshed).
    static bool askNewFolder(QWidget* parent, const QString& folder);
    static bool askRename(QWidget* parent, const QString& path);
    static bool askDelete(QWidget* parent, const QString& path);
};

}  // namespace vexora
