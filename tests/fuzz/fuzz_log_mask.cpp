// The log form of every signalling message and REST body: secrets masked at
// every depth, the text cut to its limit.
#include "core/LogMask.h"
#include "tests/fuzz/FuzzCheck.h"

#include <QJsonArray>
#include <QJsonDocument>

using namespace vexora;

namespace {

bool isSecretKey(const QString& key) {
    for (const char* k : {"password", "token", "grant", "code", "sms_code"}) {
        if (key == QLatin1String(k))
            return true;
    }
    return false;
}

// `masked` is `original` with every secret value replaced by "***".
bool sameButMasked(const QJsonValue& original, const QJsonValue& masked) {
    if (original.isObject()) {
        const QJsonObject o = original.toObject(), m = masked.toObject();
        if (!masked.isObject() || o.keys() != m.keys())
            return false;
        for (auto it = o.begin(); it != o.end(); ++it) {
            const QJsonValue expected =
                isSecretKey(it.key()) ? QJsonValue(QStringLiteral("***")) : it.value();
            if (isSecretKey(it.key()) ? m.value(it.key()) != expected
                                      : !sameButMasked(expected, m.value(it.key())))
                return false;
        }
        return true;
    }
    if (original.isArray()) {
        const QJsonArray a = original.toArray(), m = masked.toArray();
        if (!masked.isArray() || a.size() != m.size())
            return false;
        for (qsizetype i = 0; i < a.size(); ++i) {
            if (!sameButMasked(a.at(i), m.at(i)))
                return false;
        }
        return true;
    }
    return original == masked;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QJsonDocument doc = QJsonDocument::fromJson(
        QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size)));
    if (!doc.isObject())
        return 0;
    // Compared with the object as Qt's own writer and reader carry it (a lone
    // surrogate, for one, does not survive UTF-8).
    const QJsonObject original =
        QJsonDocument::fromJson(QJsonDocument(doc.object()).toJson(QJsonDocument::Compact))
            .object();
    const QString text = maskedLogText(doc.object());
    fuzz::check(text.size() <= kMaskedLogMaxChars + 1, "the text is cut to its limit");
    if (text.size() > kMaskedLogMaxChars)
        return 0;  // cut: no longer JSON
    const QJsonDocument back = QJsonDocument::fromJson(text.toUtf8());
    fuzz::check(back.isObject() && sameButMasked(original, back.object()),
                "the text is the object with every secret masked");
    return 0;
}
