#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPoint>
#include <QRect>
#include <QString>
#include <QStringList>

namespace vexora::test {

// Reads a known text off a screenshot of another program, which offers no
// widget to ask: each candidate is drawn here in the program's font and
// colours and laid over every place of an area; the candidate whose ink
// agrees best is what the screen shows. Both processes draw with the same
// fonts on the same X display, so the glyphs come out alike.
class TextOnScreen {
public:
    struct Look {
        QFont font;
        QColor ink;
        QColor paper;  // invalid: the colour most of the area has
    };
    struct Match {
        QString text;
        double score = 0;  // ink agreement at the best place: shared / (either)
        QPoint at;         // the top left of the text's ink in the screenshot
        QSize size;        // the size of the text's ink
    };

    // The program's font: the style sheet's families at `pointSize`.
    static QFont styleFont(int pointSize = 10, int weight = QFont::Normal);
    // Where `text` in `look` fits `shot` best inside `area`.
    static Match find(const QImage& shot, const QRect& area, const QString& text, const Look& look);
    // The best of `candidates`; its score tells how sure.
    static Match best(const QImage& shot, const QRect& area, const QStringList& candidates,
                      const Look& look);
};

}  // namespace vexora::test
