#pragma once

#include <QByteArray>
#include <QString>

namespace vexora {

// File names and paths between the system's bytes and text. Qt's own ways
// (QFile::decodeName, QString::fromUtf8, QString::fromLocal8Bit, QFileInfo of
// a listed entry) read UTF-8 through a decoder that drops a leading U+FEFF,
// so "\xEF\xBB\xBF" "c.txt" would read as "c.txt", another file's name. This
// reads every character as it stands. The other way, QString::toUtf8 and
// QFile::encodeName keep every character.
class NameText {
public:
    // The bytes as text; what is not UTF-8 reads as U+FFFD.
    static QString decode(const QByteArray& bytes);
    // Bytes that read as text and back unchanged (no NUL either).
    static bool isText(const QByteArray& bytes);
};

}  // namespace vexora
