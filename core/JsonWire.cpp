#include "core/JsonWire.h"

namespace vexora {
namespace {

// U+FEFF in UTF-8. UTF-8 never has these bytes in a row for anything else,
// and in JSON text they can stand only inside a string, where the escape
// means the same character.
constexpr char kFeff[] = "\xEF\xBB\xBF";
constexpr char kFeffEscaped[] = "\\ufeff";

QByteArray escapeFeff(QByteArray text) {
    if (text.contains(kFeff))
        text.replace(kFeff, kFeffEscaped);
    return text;
}

}  // namespace

QByteArray JsonWire::write(const QJsonObject& object) {
    return escapeFeff(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QByteArray JsonWire::write(const QJsonArray& array) {
    return escapeFeff(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

QJsonDocument JsonWire::read(const QByteArray& text, QJsonParseError* error) {
    // A mark before the document is none of its strings' (the parser skips it).
    const bool marked = text.startsWith(kFeff);
    QByteArray body = marked ? text.mid(3) : text;
    if (body.contains(kFeff))
        body = escapeFeff(std::move(body));
    return QJsonDocument::fromJson(body, error);
}

}  // namespace vexora
