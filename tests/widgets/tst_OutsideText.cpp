// What widgets show of a text from outside: the bound with its note, surrogate
// pairs kept whole at the cut, bidirectional controls made visible (marks
// kept), rich text escaped, and a cut text's link leading back to it whole.
#include "widgets/OutsideText.h"

#include <QUrl>
#include <QtTest>

using namespace vexora;

namespace {

// The cut bound, in UTF-16 units, that every row below is measured against.
constexpr int kBound = OutsideText::kShownChars;

// A local shorthand for QString::repeated, used to build texts at and around the bound.
QString repeat(const QString& s, int n) {
    return s.repeated(n);
}

}  // namespace

class TestOutsideText : public QObject {
    Q_OBJECT
private slots:
    void plainText_data();
    void plainText();
    void htmlLinksTheWholeText();
};

void TestOutsideText::plainText_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");

    const QString a = QStringLiteral("a");
    const QString face = QString::fromUtf8("\xF0\x9F\x98\x80");  // one code point, two units
    // A null text gives back an empty text, with no note.
    QTest::newRow("empty") << QString() << QString();
    // A short text comes back unchanged, markup included, so plain does no escaping.
    QTest::newRow("short, whole") << QStringLiteral("收银台 <b>&") << QStringLiteral("收银台 <b>&");
    QTest::newRow("at the bound, whole") << repeat(a, kBound) << repeat(a, kBound);
    // Once the text is over the bound, the first kBound units are followed by a note carrying the
    // total count.
    QTest::newRow("one over") << repeat(a, kBound + 1)
                              << repeat(a, kBound) + QStringLiteral("…(共 %1 字)").arg(kBound + 1);
    // 1 << 20 = 1048576, so the note gives the full length, not the bound.
    QTest::newRow("1 MiB") << repeat(a, 1 << 20)
                           << repeat(a, kBound) + QStringLiteral("…(共 1048576 字)");
    // A pair across the cut stays out whole; the note counts characters.
    QTest::newRow("pair at the cut")
        << repeat(a, kBound - 1) + repeat(face, 2)
        << repeat(a, kBound - 1) + QStringLiteral("…(共 %1 字)").arg(kBound + 1);
    // Each bidirectional control is replaced by its code point written as visible text.
    QTest::newRow("override") << QStringLiteral("\u202Etxt.exe")
                              << QStringLiteral("<U+202E>txt.exe");
    QTest::newRow("every embedding and isolate")
        << QStringLiteral("\u202A\u202B\u202C\u202D\u202E\u2066\u2067\u2068\u2069")
        << QStringLiteral(
               "<U+202A><U+202B><U+202C><U+202D><U+202E><U+2066><U+2067><U+2068><U+2069>");
    // Left-to-right, right-to-left and Arabic letter marks are kept unchanged.
    QTest::newRow("marks stay") << QStringLiteral("a\u200Eb\u200Fc\u061C")
                                << QStringLiteral("a\u200Eb\u200Fc\u061C");
}

void TestOutsideText::plainText() {
    QFETCH(QString, text);
    QFETCH(QString, shown);
    QCOMPARE(OutsideText::plain(text), shown);
    // isCut counts UTF-16 units, so the pair case (kBound + 3) counts as cut.
    QCOMPARE(OutsideText::isCut(text), text.size() > kBound);
}

void TestOutsideText::htmlLinksTheWholeText() {
    // The instance remembers each cut text it rendered, so links can be resolved only through the
    // same object.
    OutsideText texts;
    // The controls are made visible first and then escaped, so the angle brackets of the U+ form
    // are escaped as well.
    QCOMPARE(texts.html(QStringLiteral("<i>\u202E</i>")),
             QStringLiteral("&lt;i&gt;&lt;U+202E&gt;&lt;/i&gt;"));
    // Every one of the kBound + 7 characters needs escaping, which shows that the cut is taken on
    // the text before escaping.
    const QString longOne = QStringLiteral("<").repeated(kBound + 7);
    const QString other = QStringLiteral("x").repeated(kBound * 3);
    const QString html = texts.html(longOne);
    // A second cut text gets a link of its own; later on it resolves as whole:1.
    texts.html(other);
    QVERIFY(html.startsWith(QStringLiteral("&lt;").repeated(kBound) + QStringLiteral("<a href=")));
    QVERIFY(html.endsWith(QStringLiteral(">…(共 %1 字)</a>").arg(kBound + 7)));
    // The href is read from between the first pair of double quotes.
    const QString href = html.section(QLatin1Char('"'), 1, 1);
    QCOMPARE(texts.wholeText(QUrl(href)), longOne);
    QCOMPARE(texts.wholeText(QUrl(QStringLiteral("whole:1"))), other);
    // A number that was never handed out gives an empty text, as does any other scheme.
    QVERIFY(texts.wholeText(QUrl(QStringLiteral("whole:2"))).isEmpty());
    QVERIFY(texts.wholeText(QUrl(QStringLiteral("https://example.com/"))).isEmpty());
}

// The class is tested on strings alone, with no widgets shown.
QTEST_GUILESS_MAIN(TestOutsideText)
#include "tst_OutsideText.moc"
