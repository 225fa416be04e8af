#pragma once

#include <QMessageBox>
#include <QString>

#include <functional>

class QDialog;
class QWidget;

namespace vexora {

// The agent window's questions, notices and dialogs. Each opens and returns at
// once; no event loop of its own runs, so a call, a session's end or a
// reconnect of signalling is handled as usual while it is open. It sits on
// `owner` when the owner is shown, else (opened from the tray with the window
// hidden) it stands alone; either way it goes when `owner` goes, and its answer
// never runs after that.
class AgentAsk {
public:
    // Opens `dialog`, made without a parent, as above; it is deleted once closed.
    static void open(QDialog* dialog, QWidget* owner);
    // A message of plain text (server texts may look like markup) with OK.
    static void notice(QWidget* owner, QMessageBox::Icon icon, const QString& title,
                       const QString& text);
    // A question of plain text whose default (Return, Escape) is "否"; `yes`
    // runs only when "是" was chosen.
    static void yesNo(QWidget* owner, const QString& title, const QString& question,
                      const std::function<void()>& yes);
};

}  // namespace vexora
