/*
 * A borderless, unfocused text browser that sets its own height from its laid-out document, up to
 * kMaxHeight. showHtml keeps the source, lays the text out at a first width and fits the height;
 * each resize fits it again at the real width. Clicked links are not followed but go to the
 * OutsideText helper, which copies the whole text.
 */
#include "controller/WholeText.h"

#include <QTextDocument>

#include <algorithm>
#include <cmath>

namespace vexora {

namespace {
// The width the text is laid out in until the pop-up has its real width.
constexpr int kFirstWidth = 340;
}  // namespace

WholeText::WholeText(QWidget* parent) : QTextBrowser(parent) {
    setObjectName(QStringLiteral("wholeText"));
    setOpenLinks(false);
    setFocusPolicy(Qt::NoFocus);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setStyleSheet(QStringLiteral("QTextBrowser { background: transparent; border: none; }"));
    viewport()->setAutoFillBackground(false);
    document()->setDocumentMargin(0);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(this, &QTextBrowser::anchorClicked, this,
            [this](const QUrl& link) { texts_.copyWhole(link); });
}

void WholeText::showHtml(const QString& html) {
    source_ = html;
    setHtml(html);
    // Until the first resize the widget has no real width, so the height is measured at
    // kFirstWidth.
    document()->setTextWidth(kFirstWidth);
    fitHeight();
}

void WholeText::resizeEvent(QResizeEvent* event) {
    QTextBrowser::resizeEvent(event);
    fitHeight();
}

void WholeText::fitHeight() {
    const int text = static_cast<int>(std::ceil(document()->size().height()));
    // A document 300 px high gives 240, and the rest scrolls.
    const int height = std::min(text + 2 * frameWidth(), kMaxHeight);
    // Only a changed height is set, because setting it resizes the widget, which calls fitHeight
    // again.
    if (height != this->height() || minimumHeight() != height)
        setFixedHeight(height);
}

}  // namespace vexora
