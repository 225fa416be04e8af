#pragma once

#include "widgets/OutsideText.h"

#include <QTextBrowser>

namespace vexora {

// Rich text of a pop-up shown whole: wrapped (anywhere when a word is longer than
// the line), as high as its text up to a bound and scrolled beyond it, so that a
// long description or name never pushes the pop-up's buttons off the screen.
// Texts from outside go in through outside(): bounded, and a cut one is copied
// whole when its note is clicked.
// Transparent and frameless, like the label it stands for; it takes no focus, so
// the pop-up's buttons keep the keyboard.
class WholeText : public QTextBrowser {
    Q_OBJECT
public:
    static constexpr int kMaxHeight = 240;

    explicit WholeText(QWidget* parent);
    // An outside text as a part of the rich text given to showHtml().
    QString outside(const QString& text) { return texts_.html(text); }
    void showHtml(const QString& html);
    // The rich text as it was given.
    const QString& source() const { return source_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void fitHeight();

    QString source_;
    OutsideText texts_;
};

}  // namespace vexora
