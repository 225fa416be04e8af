#include "widgets/WidgetFont.h"

#include <QFont>
#include <QWidget>

namespace vexora {

void setWidgetFont(QWidget* widget, int pointSize, int weight) {
    QFont f = widget->font();
    f.setPointSize(pointSize);
    f.setWeight(static_cast<QFont::Weight>(weight));
    widget->setFont(f);

    QString sheet = widget->styleSheet();
    // Declarations without a selector must become a rule before another rule follows.
    if (!sheet.trimmed().isEmpty() && !sheet.contains(QLatin1Char('{')))
        sheet = QStringLiteral("* { %1 }").arg(sheet);
    // ".Class" matches that class exactly, so the widget's children keep their fonts.
    const QString cls = QString::fromLatin1(widget->metaObject()->className())
                            .replace(QStringLiteral("::"), QStringLiteral("--"));
    sheet += QStringLiteral(" .%1 { font-size: %2pt; font-weight: %3; }")
                 .arg(cls)
                 .arg(pointSize)
                 .arg(weight);
    widget->setStyleSheet(sheet.trimmed());
}

}  // namespace vexora
