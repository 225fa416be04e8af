/*
 * Reads the machine key and turns a password into Base64 text and back with a repeating XOR. One
 * function serves both directions, because applying the same XOR twice restores the bytes.
 */
#include "controller/SavedPassword.h"

#include <QFile>

namespace vexora {
namespace {

QByteArray xorWith(QByteArray bytes, const QByteArray& key) {
    if (key.isEmpty())
        return bytes;
    for (qsizetype i = 0; i < bytes.size(); ++i)
        bytes[i] = char(bytes[i] ^ key[i % key.size()]);
    return bytes;
}

}  // namespace

QByteArray savedPassKeyFrom(const QString& machineIdPath, const QByteArray& fallback) {
    QFile f(machineIdPath);
    if (f.open(QIODevice::ReadOnly)) {
        // QByteArray::trimmed drops exactly space, tab, CR, LF, VT and FF.
        const QByteArray id = f.readAll().trimmed();
        if (!id.isEmpty())
            return id;
    }
    return fallback;
}

QString scramblePassword(const QString& password, const QByteArray& key) {
    return QString::fromLatin1(xorWith(password.toUtf8(), key).toBase64());
}

QString unscramblePassword(const QString& text, const QByteArray& key) {
    return QString::fromUtf8(xorWith(QByteArray::fromBase64(text.toLatin1()), key));
}

}  // namespace vexora
