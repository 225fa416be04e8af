#include "session/files/BrowserMenu.h"

#include <QAction>
#include <QHash>
#include <QMenu>

namespace vexora {
namespace {

using Choice = BrowserMenu::Choice;

// The entries after the row's own ones; the choice of the menu run at `global`.
Choice finish(QMenu& menu, QHash<QAction*, Choice>& map, QPoint global, bool changeable) {
    map.insert(menu.addAction(QStringLiteral("📁 新建文件夹")), Choice::NewFolder);
    if (changeable) {
        map.insert(menu.addAction(QStringLiteral("✎ 重命名")), Choice::Rename);
        map.insert(menu.addAction(QStringLiteral("🗑 删除")), Choice::Delete);
    }
    menu.addSeparator();
    map.insert(menu.addAction(QStringLiteral("⟳ 刷新")), Choice::Refresh);
    return map.value(menu.exec(global), Choice::None);
}

}  // namespace

Choice BrowserMenu::remote(QWidget* parent, QPoint global, bool item, bool folder,
                           bool changeable) {
    QMenu menu(parent);
    QHash<QAction*, Choice> map;
    if (item) {
        if (folder) {
            map.insert(menu.addAction(QStringLiteral("📂 打开")), Choice::Open);
        } else {
            map.insert(menu.addAction(QStringLiteral("← 下载到本机")), Choice::Download);
            map.insert(menu.addAction(QStringLiteral("▶ 运行")), Choice::Run);
        }
        menu.addSeparator();
    }
    return finish(menu, map, global, item && changeable);
}

Choice BrowserMenu::local(QWidget* parent, QPoint global, bool item, bool folder) {
    QMenu menu(parent);
    QHash<QAction*, Choice> map;
    if (item) {
        if (folder) {
            map.insert(menu.addAction(QStringLiteral("📂 打开")), Choice::Open);
        } else {
            map.insert(menu.addAction(QStringLiteral("📂 打开所在目录")), Choice::OpenFolder);
            map.insert(menu.addAction(QStringLiteral("→ 发送到远端")), Choice::Send);
        }
        menu.addSeparator();
    }
    return finish(menu, map, global, item);
}

}  // namespace vexora
