// The relayed pieces' base64 decoder against Qt's strict decoder, which it
// stands in for: the same bytes and the same refusals.
#include "core/transfer/Base64Decoder.h"
#include "tests/support/TestMain.h"

#include <QByteArray>
#include <QTest>

#include <random>

using namespace vexora;

namespace {

// The reference decoder: Qt's decoder set to abort on errors, which gives no value for any refused
// text. toLatin1 turns characters outside Latin-1 into '?', so wide input is tested separately.
std::optional<QByteArray> qtDecode(const QString& text) {
    const auto r =
        QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    return r ? std::optional<QByteArray>(r.decoded) : std::nullopt;
}

}  // namespace

class Base64DecoderTest : public QObject {
    Q_OBJECT
private slots:
    void edgeCases_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QByteArray>("bytes");
        // The expected bytes are given as hex; refused rows give an empty string.
        const auto row = [](const char* name, const char* text, bool ok, const char* hex) {
            QTest::newRow(name) << QString::fromLatin1(text) << ok << QByteArray::fromHex(hex);
        };
        row("empty", "", true, "");
        row("padded one byte", "QQ==", true, "41");
        row("padded two bytes", "QUI=", true, "4142");
        row("unpadded one byte", "QQ", true, "41");
        row("unpadded two bytes", "QUI", true, "4142");
        row("whole quads", "QUJD", true, "414243");
        // Five characters: the last one holds only six bits, too few for a byte, so it is dropped.
        row("lone last character ignored", "QUJDR", true, "414243");
        row("lone character alone", "Q", true, "");
        // Q and R are 16 and 17. Their bits 010000 010001 give the byte 0x41, and the leftover
        // bits 0001 must be ignored, not refused.
        row("spare bits set", "QR==", true, "41");
        row("plus and slash", "+/8=", true, "fbff");
        row("padding short of a quad", "QQ=", false, "");
        row("three padding", "Q===", false, "");
        row("padding only", "====", false, "");
        row("padding then more", "QQ==QQ==", false, "");
        row("padding inside", "QUJD=A==", false, "");
        row("padding first", "=QUI", false, "");
        row("space", "QUJ DRA==", false, "");
        row("line feed after padding", "QUJDRA==\n", false, "");
        row("url alphabet", "-_8=", false, "");
        row("invalid lone last character", "QUJD*", false, "");
        // After a whole quad, "Q=" is one character with one padding sign, which is not a valid
        // group.
        row("padded five characters", "QUJDQ=", false, "");
    }
    void edgeCases() {
        QFETCH(QString, text);
        QFETCH(bool, ok);
        QFETCH(QByteArray, bytes);
        const std::optional<QByteArray> got = Base64Decoder::decode(text);
        QCOMPARE(got.has_value(), ok);
        if (ok)
            QCOMPARE(*got, bytes);
        // Two empty optionals compare equal, so a refusal must match a refusal from Qt.
        QCOMPARE(got, qtDecode(text));
    }

    // Characters beyond Latin-1 and Latin-1 letters that are not base64.
    void wideCharactersRefused() {
        QVERIFY(!Base64Decoder::decode(u"QUJD\u00e9A=="));
        QVERIFY(!Base64Decoder::decode(u"QUJD\u4e2dA=="));
        QVERIFY(!Base64Decoder::decode(u"QU\u0141D"));  // 0x41 in its low byte
    }

    // Every length of random bytes comes back whole.
    void randomBytesRoundTrip() {
        // The fixed seed gives the same bytes on every run. Lengths 0 to 399 cover every remainder
        // modulo 3, and each one is decoded both with and without trailing padding.
        std::mt19937 gen{7};
        for (int n = 0; n < 400; ++n) {
            QByteArray raw(n, '\0');
            for (char& c : raw)
                c = char(gen());
            const QString text = QString::fromLatin1(raw.toBase64());
            QCOMPARE(Base64Decoder::decode(text), std::optional<QByteArray>(raw));
            const QString bare = QString::fromLatin1(raw.toBase64(QByteArray::OmitTrailingEquals));
            QCOMPARE(Base64Decoder::decode(bare), std::optional<QByteArray>(raw));
        }
    }

    // Random texts over the alphabet, padding and a few strangers: the same
    // answer as Qt's decoder every time.
    void agreesWithQtOnRandomTexts() {
        // Four of the 17 characters are '=', so padding turns up often; space, '-', '_', line feed
        // and '*' are all outside the standard alphabet.
        const QString chars = QStringLiteral("AQgw+/09==== -_\n*");
        std::mt19937 gen{11};
        for (int i = 0; i < 20000; ++i) {
            QString text;
            // Lengths 0 to 13, which is enough for three quads plus a tail.
            const int n = int(gen() % 14);
            for (int k = 0; k < n; ++k)
                text += chars[int(gen() % chars.size())];
            QCOMPARE(Base64Decoder::decode(text), qtDecode(text));
        }
    }
};

VEXORA_TEST_MAIN(Base64DecoderTest)
#include "tst_Base64Decoder.moc"
