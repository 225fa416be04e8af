#pragma once

#include <QPoint>

class QWidget;

namespace vexora {

// The file browser's context menus: which entries a row offers, in order, and
// which one the operator chose.
class BrowserMenu {
public:
    enum class Choice {
        None,
        Open,
        OpenFolder,
        Download,
        Run,
        Send,
        NewFolder,
        Rename,
        Delete,
        Refresh
    };

    // `item`: a row is under the pointer; `changeable`: it may be renamed and
    // deleted (never the remote top level's rows).
    static Choice remote(QWidget* parent, QPoint global, bool item, bool folder, bool changeable);
    static Choice local(QWidget* parent, QPoint global, bool item, bool folder);
};

}  // namespace vexora
