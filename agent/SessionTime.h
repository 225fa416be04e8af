#pragma once

#include <QString>

namespace vexora {

// The running time of a remote session for the status banner: whole minutes
// and seconds, each at least two digits ("00:07", "62:05", "100:00"); minutes
// keep counting past 59. A negative count shows "00:00".
QString sessionTimeText(qint64 seconds);

}  // namespace vexora
