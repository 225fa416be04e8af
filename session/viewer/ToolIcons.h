#pragma once

#include <QColor>
#include <QIcon>
#include <QString>

class QPainter;

namespace vexora {

// Draws the line glyph `name` on a 24 × 24 design grid with the painter's pen
// and brush; any other name draws nothing.
void drawToolGlyph(QPainter* painter, const QString& name);

// The session toolbar's icons, drawn in code: 20 × 20 logical pixels at a
// device pixel ratio of 2, transparent, antialiased.
class ToolIcons {
public:
    static constexpr int kLogical = 20;

    // One character (an emoji) at 18 pixels, centred.
    static QIcon textIcon(const QString& character);
    // A glyph in the toolbar's colours: normal, hovered (active) and checked;
    // `white`: white in both modes of the unchecked state only.
    static QIcon lineIcon(const QString& name, bool white = false);
    // The monitor glyph with `number` on a badge at its bottom-right corner;
    // no badge below 1.
    static QIcon monitorIcon(int number);
};

}  // namespace vexora
