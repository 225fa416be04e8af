#pragma once

#include <QString>

#include <functional>

class QMessageBox;
class QObject;
class QWidget;

namespace vexora {

// The one form of a Yes/No question about something that removes, clears,
// replaces or ends, in both programs: Return and Escape give No, the text is
// plain (it may hold a peer's or the server's words), and no event loop of its
// own runs. `yes` runs only when Yes was chosen, and only while `owner` exists.
class SafeQuestion {
public:
    // Made, not yet opened: the caller opens it (open()) where it belongs. It is
    // deleted once closed.
    static QMessageBox* make(QWidget* parent, QObject* owner, const QString& title,
                             const QString& text, const std::function<void()>& yes);
};

}  // namespace vexora
