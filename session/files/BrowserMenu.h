#pragma once

#include <QPoint>

#include <functional>

class QWidget;

namespace vexora {

// The file browser's context menus: which entries a row offers, in order, and
// which one the operator chose.
//
// A menu opens and the call returns at once; the choice comes later, through
// `chosen`, and never once `parent` is gone. The menu is a child of `parent`
// and runs no event loop of its own, so a session that ends while it is open
// takes the browser and the menu together, with nothing of either left on a
// stack to return into.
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
    using Chosen = std::function<void(Choice)>;

    // `item`: a row is under the pointer; `changeable`: it may be renamed and
    // deleted (never the remote top level's rows).
    static void remote(QWidget* parent, QPoint global, bool item, bool folder, bool changeable,
                       const Chosen& chosen);
    static void local(QWidget* parent, QPoint global, bool item, bool folder, const Chosen& chosen);
};

}  // namespace vexora
