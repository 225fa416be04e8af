#pragma once

#include <QString>

class QWidget;

namespace vexora {

// Modal message boxes whose text is always plain: it often carries names and
// error texts from the server or a peer, which must not be read as markup.
void plainWarning(QWidget* parent, const QString& title, const QString& text);
// Yes/No question; true only for Yes.
bool plainQuestion(QWidget* parent, const QString& title, const QString& text);

}  // namespace vexora
