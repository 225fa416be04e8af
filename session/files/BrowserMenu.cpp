/*
 * Builds the file browser's context menus. remote and local each add the entries for the row under
 * the pointer, then MenuBuilder::finish appends the shared entries and pops the menu up without
 * blocking. Each entry's trigger is connected with parent as its context, so chosen runs later and
 * never after parent is deleted, and the menu deletes itself once hidden.
 */
#include "session/files/BrowserMenu.h"

#include <QAction>
#include <QMenu>

namespace vexora {
namespace {

using Choice = BrowserMenu::Choice;

class MenuBuilder {
public:
    MenuBuilder(QWidget* parent, const BrowserMenu::Chosen& chosen)
        : parent_(parent), menu_(new QMenu(parent)), chosen_(chosen) {
        // Gone once closed, chosen or not; the entry's action runs before that.
        QObject::connect(menu_, &QMenu::aboutToHide, menu_, &QObject::deleteLater);
    }

    void add(const QString& text, Choice choice) {
        // Each lambda holds its own copy of chosen and its one choice, so the builder, a local of
        // remote or local, may go out of scope right after finish.
        QObject::connect(menu_->addAction(text), &QAction::triggered, parent_,
                         [chosen = chosen_, choice] { chosen(choice); });
    }

    // The entries after the row's own ones; then the menu opens at `global`.
    void finish(QPoint global, bool changeable) {
        add(QStringLiteral("📁 新建文件夹"), Choice::NewFolder);
        // Rename and delete appear only when the caller passes changeable: remote passes it only
        // for a row outside the top level, local for any row.
        if (changeable) {
            add(QStringLiteral("✎ 重命名"), Choice::Rename);
            add(QStringLiteral("🗑 删除"), Choice::Delete);
        }
        menu_->addSeparator();
        add(QStringLiteral("⟳ 刷新"), Choice::Refresh);
        menu_->popup(global);
    }

    QMenu* menu() const { return menu_; }

private:
    QWidget* parent_;
    QMenu* menu_;
    BrowserMenu::Chosen chosen_;
};

}  // namespace

void BrowserMenu::remote(QWidget* parent, QPoint global, bool item, bool folder, bool changeable,
                         const Chosen& chosen) {
    MenuBuilder menu(parent, chosen);
    if (item) {
        if (folder) {
            menu.add(QStringLiteral("📂 打开"), Choice::Open);
        } else {
            menu.add(QStringLiteral("← 下载到本机"), Choice::Download);
            menu.add(QStringLiteral("▶ 运行"), Choice::Run);
        }
        menu.menu()->addSeparator();
    }
    menu.finish(global, item && changeable);
}

void BrowserMenu::local(QWidget* parent, QPoint global, bool item, bool folder,
                        const Chosen& chosen) {
    MenuBuilder menu(parent, chosen);
    if (item) {
        if (folder) {
            menu.add(QStringLiteral("📂 打开"), Choice::Open);
        } else {
            menu.add(QStringLiteral("📂 打开所在目录"), Choice::OpenFolder);
            menu.add(QStringLiteral("→ 发送到远端"), Choice::Send);
        }
        menu.menu()->addSeparator();
    }
    menu.finish(global, item);
}

}  // namespace vexora
