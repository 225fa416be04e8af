#pragma once

#include <QString>

namespace vexora {

// Whether a file can be (re)written where it lies, and if not, why, in words
// for the person at the computer: a full disk, a read-only file system, a file
// or folder without write permission. The check opens an existing file for
// writing and writes `bytes` to a trial file beside it, which it removes.
// Empty when everything succeeded.
QString writeProblem(const QString& path, qint64 bytes);

}  // namespace vexora
