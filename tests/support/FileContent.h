#pragma once

#include <QByteArray>
#include <QString>

namespace vexora::test {

// Writes `size` pseudo-random bytes to `path` (the same bytes for the same
// size), so that a copy that lost, doubled or reordered a block shows in its
// digest. False when the file cannot be written.
bool writeRandomFile(const QString& path, qint64 size);

// The SHA-256 of the file at `path` in hex, or "missing: <path>" when it cannot
// be read, so that a comparison with a missing file fails and names it.
QByteArray sha256(const QString& path);

}  // namespace vexora::test
