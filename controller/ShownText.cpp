/*
 * Cuts text to kShownChars characters, adding "…" when cut, after passing the kept part through
 * OutsideText::controlsShown.
 */
#include "controller/ShownText.h"
#include "widgets/OutsideText.h"

namespace vexora {

QString shownText(const QString& text) {
    if (text.size() <= kShownChars)
        return OutsideText::controlsShown(text);
    return OutsideText::controlsShown(text.left(kShownChars)) + QStringLiteral("…");
}

}  // namespace vexora
