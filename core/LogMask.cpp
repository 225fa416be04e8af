#include "core/LogMask.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>

namespace vexora {
namespace {

bool isSecretKey(QStringView key) {
    static const QLatin1String kSecretKeys[] = {QLatin1String("password"), QLatin1String("token"),
                                                QLatin1String("grant"), QLatin1String("code"),
                                                QLatin1String("sms_code")};
    for (const QLatin1String& k : kSecretKeys) {
        if (key == k)
            return true;
    }
    return false;
}

// Writes the compact JSON text of a value the way QJsonDocument does, but stops
// once the text is longer than the log keeps: every written piece takes at
// least one character, so the work is bounded by the kept length, not by the
// size of the message.
class BoundedJsonWriter {
public:
    explicit BoundedJsonWriter(qsizetype limit) : limit_(limit) {}

    bool full() const { return out_.size() > limit_; }
    QString take() { return std::move(out_); }

    void object(const QJsonObject& o) {
        out_ += QLatin1Char('{');
        bool first = true;
        for (auto it = o.begin(); it != o.end() && !full(); ++it) {
            if (!first)
                out_ += QLatin1Char(',');
            first = false;
            const QString key = it.key();
            string(key);
            if (full())
                return;
            out_ += QLatin1Char(':');
            if (isSecretKey(key))
                string(QStringLiteral("***"));
            else
                value(it.value());
        }
        out_ += QLatin1Char('}');
    }

    void array(const QJsonArray& a) {
        out_ += QLatin1Char('[');
        for (qsizetype i = 0; i < a.size() && !full(); ++i) {
            if (i > 0)
                out_ += QLatin1Char(',');
            value(a.at(i));
        }
        out_ += QLatin1Char(']');
    }

    void value(const QJsonValue& v) {
        if (v.isObject())
            object(v.toObject());
        else if (v.isArray())
            array(v.toArray());
        else if (v.isString())
            string(v.toString());
        else
            scalar(v);
    }

private:
    void string(const QString& s) {
        // Escapes only lengthen the text: the first budget + 1 code units
        // already reach past the cut (a surrogate pair is not split).
        const qsizetype budget = qMax<qsizetype>(limit_ - out_.size(), 0);
        qsizetype keep = budget + 2;
        if (keep < s.size() && s.at(keep - 1).isHighSurrogate())
            ++keep;
        scalar(QJsonValue(keep < s.size() ? s.left(keep) : s));
    }

    void scalar(const QJsonValue& v) {
        // A one-element array is the only way to have QJsonDocument write a
        // lone value; its brackets are dropped.
        const QByteArray text = QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact);
        out_ += QString::fromUtf8(text.constData() + 1, text.size() - 2);
    }

    qsizetype limit_;
    QString out_;
};

// C0, DEL, C1 and the Unicode line and paragraph separators: anything a
// reader of the log might take as the start of another line.
bool needsEscape(char16_t u) {
    return u < 0x20 || (u >= 0x7f && u <= 0x9f) || u == 0x2028 || u == 0x2029;
}

void appendEscaped(QString& out, QChar c) {
    switch (c.unicode()) {
        case '\n':
            out += QLatin1String("\\n");
            return;
        case '\r':
            out += QLatin1String("\\r");
            return;
        case '\t':
            out += QLatin1String("\\t");
            return;
        default:
            break;
    }
    const char16_t u = c.unicode();
    if (needsEscape(u))
        out += QStringLiteral("\\u%1").arg(uint(u), 4, 16, QLatin1Char('0'));
    else
        out += c;
}

QString clipped(QStringView text, qsizetype maxChars) {
    qsizetype keep = qMin<qsizetype>(text.size(), maxChars);
    if (keep < text.size() && keep > 0 && text.at(keep - 1).isHighSurrogate())
        --keep;
    QString out;
    out.reserve(keep + 16);
    for (qsizetype i = 0; i < keep; ++i)
        appendEscaped(out, text.at(i));
    if (keep < text.size())
        out += QStringLiteral("…(共 %1 字)").arg(text.size());
    return out;
}

}  // namespace

QString maskedLogText(const QJsonObject& o) {
    BoundedJsonWriter writer(kMaskedLogMaxChars);
    writer.object(o);
    QString text = writer.take();
    if (text.size() > kMaskedLogMaxChars) {
        text.truncate(kMaskedLogMaxChars);
        text += QStringLiteral("…");
    }
    return text;
}

QString clippedLogText(QStringView text) {
    return clipped(text, kClippedLogMaxChars);
}

QString oneLogLine(const QString& line) {
    if (line.size() <= kLogLineMaxChars &&
        std::none_of(line.cbegin(), line.cend(), [](QChar c) { return needsEscape(c.unicode()); }))
        return line;
    return clipped(line, kLogLineMaxChars);
}

}  // namespace vexora
