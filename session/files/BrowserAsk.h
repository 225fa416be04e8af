#pragma once

#include <QString>

#include <functional>

class QWidget;

namespace vexora {

// The file browser's questions. Each is a window-modal child of `parent` that
// returns at once and answers later, through a callback that never runs once
// `parent` is gone: a session that ends while a question is open takes the
// browser and the question together, with no event loop of the question's
// left on a stack to return into a deleted browser.
class BrowserAsk {
public:
    // A question of plain text (the names in it are often the peer's) whose
    // default is "否"; `yes` runs only when "是" was chosen.
    static void yesNo(QWidget* parent, const QString& title, const QString& question,
                      const std::function<void()>& yes);
    // A line of text, `initial` at first; `given` runs with the text when it
    // was accepted and is not empty.
    static void text(QWidget* parent, const QString& title, const QString& label,
                     const QString& initial, const std::function<void(const QString&)>& given);
    // Closes every question, menu and picker open on `parent` unanswered: none
    // of their callbacks runs afterwards.
    static void closeOpen(QWidget* parent);
};

}  // namespace vexora
