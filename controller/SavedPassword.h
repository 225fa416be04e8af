#pragma once

#include <QByteArray>
#include <QString>

namespace vexora {

// The remembered password is kept scrambled with a key tied to the machine, so
// ctl.ini never holds it in clear and a copy of the file does not carry it to
// another computer. This hides it from a casual look; it is no encryption.

// The machine's key: the file at `machineIdPath` read whole with white space
// trimmed from both ends; `fallback` when the file is unreadable or that is empty.
QByteArray savedPassKeyFrom(const QString& machineIdPath, const QByteArray& fallback);

// UTF-8 bytes XOR the key (repeated), as standard Base64 text. An empty key
// leaves the bytes as they are.
QString scramblePassword(const QString& password, const QByteArray& key);
// The inverse: Base64 from the text's Latin-1 bytes, XOR the key, UTF-8.
QString unscramblePassword(const QString& text, const QByteArray& key);

}  // namespace vexora
