#include "core/transfer/NameText.h"

#include <QStringDecoder>

namespace vexora {

QString NameText::decode(const QByteArray& bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom |
                                                     QStringDecoder::Flag::Stateless);
    return decoder.decode(bytes);
}

bool NameText::isText(const QByteArray& bytes) {
    // What is not UTF-8 reads back as U+FFFD, which is other bytes.
    return !bytes.contains('\0') && decode(bytes).toUtf8() == bytes;
}

}  // namespace vexora
