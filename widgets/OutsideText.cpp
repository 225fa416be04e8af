/*
 * Bounds and neutralises outside text before it is shown. controlsShown writes each bidi
 * embedding, override and isolate as its code point. plain keeps kShownChars code units through
 * head() and appends cutNote. toolTip escapes each plain() line into one pre-wrap paragraph. An
 * instance's html() also stores each cut text in wholes_ and puts its index in the note's link.
 * wholeText and copyWhole map a clicked link back through that index, and entries are never
 * removed.
 */
#include "widgets/OutsideText.h"

#include <QClipboard>
#include <QCursor>
#include <QGuiApplication>
#include <QToolTip>
#include <QUrl>

namespace vexora {
namespace {

const QString kLinkScheme = QStringLiteral("whole");

bool isBidiControl(char16_t c) {
    // Embeddings and overrides (LRE RLE PDF LRO RLO) and isolates (LRI RLI FSI PDI):
    // they reorder the text around them. The marks (LRM, RLM, ALM) only nudge
    // neutrals and stay.
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

QString OutsideText::controlsShown(const QString& text) {
    qsizetype i = 0;
    // A text without a control is returned as it is, and no copy is built.
    while (i < text.size() && !isBidiControl(text.at(i).unicode()))
        ++i;
    if (i == text.size())
        return text;
    // Copies the clean prefix once and rebuilds only from the first control on. For example,
    // U+202E becomes "<U+202E>", with four upper-case hex digits.
    QString out = text.left(i);
    for (; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        if (isBidiControl(c))
            out += QStringLiteral("<U+%1>").arg(uint(c), 4, 16, QLatin1Char('0')).toUpper();
        else
            out += QChar(c);
    }
    return out;
}

bool OutsideText::isCut(const QString& text) {
    return text.size() > kShownChars;
}

QString OutsideText::cutNote(const QString& text) {
    // A surrogate pair is two code units but one character, so each low surrogate is subtracted to
    // count code points.
    qsizetype chars = text.size();
    for (const QChar c : text)
        chars -= c.isLowSurrogate() ? 1 : 0;
    return QStringLiteral("…(共 %1 字)").arg(chars);
}

namespace {

// The first kShownChars code units, a surrogate pair never split.
QString head(const QString& text) {
    qsizetype n = OutsideText::kShownChars;
    // This is only reached for cut texts, so n - 1 is in range. A high surrogate in the last kept
    // place would split a pair, so the cut moves back to 3999 units.
    if (text.at(n - 1).isHighSurrogate())
        --n;
    return text.left(n);
}

}  // namespace

QString OutsideText::plain(const QString& text) {
    if (!isCut(text))
        return controlsShown(text);
    return controlsShown(head(text)) + cutNote(text);
}

QString OutsideText::toolTip(const QString& text) {
    return toolTip(QStringList{text});
}

QString OutsideText::toolTip(const QStringList& lines) {
    QStringList shown;
    for (const QString& line : lines)
        shown << plain(line).toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    const QString body = shown.join(QStringLiteral("<br>"));
    // No lines, or only empty ones, give an empty string rather than an empty paragraph.
    if (body.isEmpty())
        return {};
    return QStringLiteral("<qt><p style=\"white-space:pre-wrap\">") + body +
           QStringLiteral("</p></qt>");
}

QString OutsideText::html(const QString& text) {
    if (!isCut(text))
        return controlsShown(text).toHtmlEscaped();
    // This entry's index, wholes_.size() - 1, becomes the link path in "whole:N".
    wholes_.append(text);
    return controlsShown(head(text)).toHtmlEscaped() + QStringLiteral("<a href=\"%1:%2\">%3</a>")
                                                           .arg(kLinkScheme)
                                                           .arg(wholes_.size() - 1)
                                                           .arg(cutNote(text));
}

QString OutsideText::wholeText(const QUrl& link) const {
    if (link.scheme() != kLinkScheme)
        return QString();
    bool ok = false;
    // A path that is not a number, is negative or is out of range gives an empty string.
    const int index = link.path().toInt(&ok);
    return ok && index >= 0 && index < wholes_.size() ? wholes_.at(index) : QString();
}

bool OutsideText::copyWhole(const QUrl& link) const {
    const QString whole = wholeText(link);
    // Empty means an unknown link, so the clipboard is left alone.
    if (whole.isEmpty())
        return false;
    QGuiApplication::clipboard()->setText(whole, QClipboard::Clipboard);
    QToolTip::showText(QCursor::pos(), QStringLiteral("已复制全文"));
    return true;
}

}  // namespace vexora
