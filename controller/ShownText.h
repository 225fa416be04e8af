#pragma once

#include <QString>

namespace vexora {

// Server and peer text as the work dialogs and balloons show it: cut to
// kShownChars characters (with "…"), so that an absurdly long name cannot
// push a pop-up's buttons off the screen.
QString shownText(const QString& text);
// The same, HTML-escaped for rich-text labels.
QString shownHtml(const QString& text);

constexpr int kShownChars = 60;

}  // namespace vexora
