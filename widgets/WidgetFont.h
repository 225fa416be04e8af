#pragma once

class QWidget;

namespace vexora {

// Gives a widget a font of its own size and weight that the application's style
// sheet cannot override: the sheet's "QWidget" rule sets every widget's font size,
// and a style sheet font beats QWidget::setFont. The size and weight therefore go
// into the widget's own style sheet (which beats the application's), keeping what
// that sheet said before; the family stays the application's. Only the widget
// itself is matched, not its children (a line edit's context menu keeps its font).
void setWidgetFont(QWidget* widget, int pointSize, int weight);

}  // namespace vexora
