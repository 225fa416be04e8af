#pragma once

#include <QString>

namespace vexora {

// Server and peer text as the tray balloons show it: cut to kShownChars
// characters (with "…"), a balloon being a glance; the pop-up that opens with
// it shows the whole text.
QString shownText(const QString& text);

constexpr int kShownChars = 60;

}  // namespace vexora
