/*
 * Turns test steps into real X pointer and key input through the desktop fixture's xdotool, aimed
 * at widgets of a file browser dialog. click maps a widget point into its top-level window, moves
 * there, optionally holds a modifier, and clicks. The row and button helpers find their target and
 * hand click a point in it. The answer helpers return false until their popup or modal is exposed,
 * so they suit whenReady, whose timer polls them from the event loop while a menu or dialog runs
 * its own loop.
 */
#include "tests/session/BrowserDriver.h"

#include "session/FileBrowserDialog.h"
#include "tests/support/DesktopFixture.h"

#include <QApplication>
#include <QFileSystemModel>
#include <QInputDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QTreeView>
#include <QTreeWidget>
#include <QWindow>

namespace vexora::test {

// Each xdotool step must succeed in turn; a failed move or keydown returns before any click is
// sent.
bool BrowserDriver::click(QWidget* w, QPoint local, int button, int repeat,
                          const QString& modifier) {
    // Relative to the window, so the X server's geometry places the point even
    // when Qt's idea of the window's position is stale.
    QWidget* top = w->window();
    const QPoint p = w->mapTo(top, local);
    if (!DesktopFixture::xdotool({"mousemove", "--window", QString::number(top->winId()), "--sync",
                                  QString::number(p.x()), QString::number(p.y())}))
        return false;
    if (!modifier.isEmpty() && !DesktopFixture::xdotool({"keydown", modifier}))
        return false;
    // The clicks are 60 ms apart; callers pass repeat 2 to double-click.
    const bool ok = DesktopFixture::xdotool(
        {"click", "--repeat", QString::number(repeat), "--delay", "60", QString::number(button)});
    // The modifier is released whether or not the click succeeded, so a failed click does not
    // leave it held for later steps.
    if (!modifier.isEmpty())
        DesktopFixture::xdotool({"keyup", modifier});
    return ok;
}

bool BrowserDriver::clickButton(QWidget* root, const QString& text) {
    // Only the first visible button whose text matches exactly is clicked; hidden buttons with the
    // same text are skipped, and no match returns false without input.
    for (QPushButton* b : root->findChildren<QPushButton*>()) {
        if (b->text() == text && b->isVisible())
            return click(b, b->rect().center());
    }
    return false;
}

bool BrowserDriver::clickRemote(FileBrowserDialog* d, const QString& name, int button, int repeat,
                                const QString& modifier) {
    QTreeWidget* tree = d->remoteTree();
    // Exact match on column 0; with duplicates the first item found is used.
    const QList<QTreeWidgetItem*> items = tree->findItems(name, Qt::MatchExactly, 0);
    if (items.isEmpty())
        return false;
    // Scrolling first gives a row below the fold a usable rect; the click lands 40 pixels right of
    // the row's left edge at its vertical centre, in viewport coordinates.
    tree->scrollToItem(items.first());
    const QRect r = tree->visualItemRect(items.first());
    return click(tree->viewport(), QPoint(r.left() + 40, r.center().y()), button, repeat, modifier);
}

bool BrowserDriver::clickLocal(FileBrowserDialog* d, const QString& path, int button, int repeat) {
    QTreeView* view = d->localView();
    auto* model = qobject_cast<QFileSystemModel*>(view->model());
    QRect r;
    // The model fills folders asynchronously, so the index can be invalid or not yet under the
    // shown root; this polls for up to 20 s until the row has a non-empty rect, kept in r.
    const bool shown = QTest::qWaitFor(
        [&] {
            const QModelIndex idx = model->index(path);
            // Only rows directly under the view's root count, so a path in any other folder never
            // matches and the wait times out.
            if (!idx.isValid() || idx.parent() != view->rootIndex())
                return false;
            view->scrollTo(idx);
            r = view->visualRect(idx);
            return r.isValid() && !r.isEmpty();
        },
        20000);
    // r is read only when shown is true, since && short-circuits.
    return shown && click(view->viewport(), QPoint(r.left() + 30, r.center().y()), button, repeat);
}

bool BrowserDriver::typeInto(QWidget* edit, const QString& text) {
    // A triple-click focuses the edit, then ctrl+a selects any remaining text so that typing
    // replaces it instead of appending.
    return click(edit, edit->rect().center(), 1, 3) && DesktopFixture::key("ctrl+a") &&
           DesktopFixture::type(text) && DesktopFixture::key("Return");
}

QStringList BrowserDriver::remoteNames(FileBrowserDialog* d) {
    QStringList out;
    // Only top-level rows, column 0, in tree order.
    for (int i = 0; i < d->remoteTree()->topLevelItemCount(); ++i)
        out << d->remoteTree()->topLevelItem(i)->text(0);
    return out;
}

void BrowserDriver::whenReady(QObject* context, std::function<bool()> act, int ms) {
    // The timer is a child of context, so deleting context stops the polling; the counter is
    // shared so that copies of the lambda decrement the same value, e.g. ms 20000 gives 400 ticks.
    auto* timer = new QTimer(context);
    auto left = std::make_shared<int>(ms / 50);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, act, left] {
        // The timer deletes itself on the first success or when the ticks run out, with nothing
        // reported on timeout; any ms below 100 allows only one attempt.
        if (act() || --*left <= 0)
            timer->deleteLater();
    });
    timer->start(50);
}

bool BrowserDriver::onScreen(const QWidget* w) {
    // A null or hidden widget gives no window and so false.
    const QWindow* window = w && w->isVisible() ? w->window()->windowHandle() : nullptr;
    return window && window->isExposed();
}

bool BrowserDriver::chooseMenuEntry(const QString& text) {
    // activePopupWidget is null when no popup is open, and qobject_cast gives null for a popup
    // that is not a menu; onScreen rejects both.
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (!onScreen(menu))
        return false;
    for (QAction* a : menu->actions()) {
        if (a->text() == text)
            return click(menu, menu->actionGeometry(a).center());
    }
    return false;
}

bool BrowserDriver::answerInput(const QString& text) {
    auto* input = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
    if (!onScreen(input))
        return false;
    // The dialog is activated before the triple-click focuses its line edit.
    DesktopFixture::activate(input);
    // findChild returns the first QLineEdit found; a dialog without one gives false.
    auto* edit = input->findChild<QLineEdit*>();
    return edit && typeInto(edit, text);
}

bool BrowserDriver::answerQuestion(bool yes, QString* text) {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!onScreen(box))
        return false;
    *text = box->text();
    // A box without the requested standard button gives false, with text already filled.
    QAbstractButton* b = box->button(yes ? QMessageBox::Yes : QMessageBox::No);
    return b && click(b, b->rect().center());
}

}  // namespace vexora::test
