#pragma once

#include <QString>
#include <QStringList>

class QUrl;

namespace vexora {

// What a widget shows of a text that came from outside (the server, a peer): at
// most kShownChars characters, then "…(共 N 字)", so that one hostile text cannot
// hold the GUI thread in text layout (a 1 MiB line took minutes); and the
// bidirectional embedding, override and isolate controls shown as "<U+202E>", so
// that a name cannot reverse what follows it ("\u202etxt.exe" reads "exe.txt").
//
// The static functions are for plain-text places (labels, cells, titles, tool
// tips). An instance serves one rich-text view: html() keeps each cut text whole,
// and its note links to it, for wholeText() when the link is clicked.
class OutsideText {
public:
    static constexpr int kShownChars = 4000;

    // Bounded, controls shown.
    static QString plain(const QString& text);
    // The controls shown, nothing cut (a name that elides by itself).
    static QString controlsShown(const QString& text);
    // plain() as a tool tip: a tool tip takes whatever looks like markup for
    // markup (a table nested 16 deep held the GUI thread for seconds, an image
    // tag allocated its size), so the text is escaped and wrapped as rich text
    // that keeps its spaces and line breaks.
    static QString toolTip(const QString& text);
    // Lines, each bounded as plain() bounds it, as one tool tip.
    static QString toolTip(const QStringList& lines);
    static bool isCut(const QString& text);
    // "…(共 N 字)", N the text's characters (code points).
    static QString cutNote(const QString& text);

    // plain(), escaped for rich text; when cut, the note is a link to the whole text.
    QString html(const QString& text);
    // The whole text of a note's link; empty for any other link.
    QString wholeText(const QUrl& link) const;
    // A note's link clicked: its whole text onto the clipboard, said in a tool
    // tip; false for any other link.
    bool copyWhole(const QUrl& link) const;

private:
    QStringList wholes_;
};

}  // namespace vexora
