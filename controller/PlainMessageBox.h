#pragma once

#include <QString>

#include <functional>

class QWidget;

namespace vexora {

// Message boxes whose text is always plain: it often carries names and error
// texts from the server or a peer, which must not be read as markup.
//
// Each opens window-modal on `parent` and returns at once; no event loop of its
// own runs, so the signalling socket or REST reply that raised it carries on
// (a reconnect, a logout, a refresh) while it is open. An answer arrives through
// a callback that never runs once `parent` is gone.
// `closed`, when given, runs once it was answered or closed.
void plainWarning(QWidget* parent, const QString& title, const QString& text,
                  const std::function<void()>& closed = {});
// Yes/No question whose default (Return, Escape) is No; `yes` runs only when Yes
// was chosen. Returns the box, so that its owner can track or close it.
QWidget* plainQuestion(QWidget* parent, const QString& title, const QString& text,
                       const std::function<void()>& yes);

}  // namespace vexora
