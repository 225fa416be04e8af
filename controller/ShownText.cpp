#include "controller/ShownText.h"

namespace vexora {

QString shownText(const QString& text) {
    if (text.size() <= kShownChars)
        return text;
    return text.left(kShownChars) + QStringLiteral("…");
}

}  // namespace vexora
