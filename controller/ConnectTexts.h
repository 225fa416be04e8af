#pragma once

#include <QString>

namespace vexora {

// User text of a connection mode: "仅查看" for "view", "文件传输" for "file",
// "远程控制" for anything else (the empty default mode included).
QString modeLabel(const QString& mode);

// User text of the reason a device gave for refusing a call; a reason this
// system does not know is shown as it came.
QString rejectReasonText(const QString& reason);

// The mode of the main page's mode chooser index: 1 "view", 2 "file", else "control".
QString modeForIndex(int index);

}  // namespace vexora
