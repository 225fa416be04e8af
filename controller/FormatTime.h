#pragma once

#include <QString>

namespace vexora {

// Epoch seconds as the local "MM-dd HH:mm"; empty for values below 1 (the
// server sends 0 for an unknown time).
QString formatTime(qint64 secs);

}  // namespace vexora
