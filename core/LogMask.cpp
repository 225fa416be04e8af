#include "core/LogMask.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace vexora {
namespace {

QJsonValue maskValue(const QJsonValue& v);

QJsonObject maskObject(const QJsonObject& o) {
    static const QLatin1String kSecretKeys[] = {QLatin1String("password"), QLatin1String("token"),
                                                QLatin1String("grant"), QLatin1String("code"),
                                                QLatin1String("sms_code")};
    QJsonObject out;
    for (auto it = o.begin(); it != o.end(); ++it) {
        bool secret = false;
        for (const QLatin1String& k : kSecretKeys)
            secret = secret || it.key() == k;
        out.insert(it.key(), secret ? QJsonValue(QStringLiteral("***")) : maskValue(it.value()));
    }
    return out;
}

QJsonValue maskValue(const QJsonValue& v) {
    if (v.isObject())
        return maskObject(v.toObject());
    if (v.isArray()) {
        // Every element takes at least two characters of the text (itself and
        // a comma), so elements past this count never reach the kept part:
        // a listing of thousands of entries is not masked and written in full
        // only to be cut.
        const QJsonArray in = v.toArray();
        const qsizetype kept = qMin(in.size(), qsizetype(kMaskedLogMaxChars));
        QJsonArray out;
        for (qsizetype i = 0; i < kept; ++i)
            out.append(maskValue(in.at(i)));
        return out;
    }
    return v;
}

}  // namespace

QString maskedLogText(const QJsonObject& o) {
    QString text = QString::fromUtf8(QJsonDocument(maskObject(o)).toJson(QJsonDocument::Compact));
    if (text.size() > kMaskedLogMaxChars) {
        text.truncate(kMaskedLogMaxChars);
        text += QStringLiteral("…");
    }
    return text;
}

}  // namespace vexora
