#include "tests/controller/TextOnScreen.h"

#include <QFontMetrics>
#include <QHash>
#include <QPainter>

#include <algorithm>
#include <vector>

namespace vexora::test {

namespace {

constexpr int kMarginX = 8;  // about half a glyph
constexpr int kMarginY = 3;

// Nearer the ink than the paper along the line between the two: the same cut
// for the drawn candidate and for the screenshot, so edge pixels agree.
struct InkTest {
    InkTest(const QColor& ink, const QColor& paper)
        : pr(paper.red()),
          pg(paper.green()),
          pb(paper.blue()),
          dr(ink.red() - pr),
          dg(ink.green() - pg),
          db(ink.blue() - pb),
          len2(dr * dr + dg * dg + db * db) {}
    bool operator()(QRgb p) const {
        const int t = (qRed(p) - pr) * dr + (qGreen(p) - pg) * dg + (qBlue(p) - pb) * db;
        return len2 > 0 && 2 * t > len2;
    }
    int pr, pg, pb, dr, dg, db, len2;
};

struct Glyphs {
    std::vector<int> dx, dy;  // ink pixels relative to the ink's top left
    QSize size;
};

Glyphs drawn(const QString& text, const TextOnScreen::Look& look) {
    const QFontMetrics fm(look.font);
    const int pad = 8;
    QImage img(fm.horizontalAdvance(text) + 2 * pad, fm.height() + 2 * pad, QImage::Format_RGB32);
    img.fill(look.paper);
    {
        QPainter p(&img);
        p.setFont(look.font);
        p.setPen(look.ink);
        p.drawText(QPoint(pad, pad + fm.ascent()), text);
    }
    const InkTest ink(look.ink, look.paper);
    QRect box;
    for (int y = 0; y < img.height(); ++y) {
        for (int x = 0; x < img.width(); ++x) {
            if (ink(img.pixel(x, y)))
                box |= QRect(x, y, 1, 1);
        }
    }
    Glyphs g;
    g.size = box.size();
    for (int y = box.top(); y <= box.bottom(); ++y) {
        for (int x = box.left(); x <= box.right(); ++x) {
            if (ink(img.pixel(x, y))) {
                g.dx.push_back(x - box.left());
                g.dy.push_back(y - box.top());
            }
        }
    }
    return g;
}

// The colour most pixels of `area` have: the paper behind a label.
QColor commonColour(const QImage& shot, const QRect& area) {
    QHash<QRgb, int> n;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x)
            ++n[shot.pixel(x, y)];
    }
    QRgb top = 0;
    int most = -1;
    for (auto it = n.cbegin(); it != n.cend(); ++it) {
        if (it.value() > most) {
            most = it.value();
            top = it.key();
        }
    }
    return QColor::fromRgb(top);
}

}  // namespace

QFont TextOnScreen::styleFont(int pointSize, int weight) {
    QFont f;
    f.setFamilies({QStringLiteral("Microsoft YaHei UI"), QStringLiteral("PingFang SC"),
                   QStringLiteral("system-ui"), QStringLiteral("Segoe UI")});
    f.setPointSize(pointSize);
    f.setWeight(QFont::Weight(weight));
    return f;
}

TextOnScreen::Match TextOnScreen::find(const QImage& shot, const QRect& area, const QString& text,
                                       const Look& given) {
    Match m{text, 0, {}, {}};
    const QRect a = area.intersected(shot.rect());
    if (a.isEmpty())
        return m;
    Look look = given;
    if (!look.paper.isValid())
        look.paper = commonColour(shot, a);
    const Glyphs g = drawn(text, look);
    const int n = int(g.dx.size());
    if (n == 0 || a.width() < g.size.width() || a.height() < g.size.height())
        return m;
    m.size = g.size;
    // The screenshot's ink and its running sums, for the ink inside each box.
    const int w = a.width(), h = a.height();
    const InkTest ink(look.ink, look.paper);
    std::vector<unsigned char> s(size_t(w) * h);
    std::vector<int> sum(size_t(w + 1) * (h + 1), 0);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            s[size_t(y) * w + x] = ink(shot.pixel(a.left() + x, a.top() + y)) ? 1 : 0;
            sum[size_t(y + 1) * (w + 1) + x + 1] =
                s[size_t(y) * w + x] + sum[size_t(y) * (w + 1) + x + 1] +
                sum[size_t(y + 1) * (w + 1) + x] - sum[size_t(y) * (w + 1) + x];
        }
    }
    const int tw = g.size.width(), th = g.size.height();
    for (int y = 0; y + th <= h; ++y) {
        for (int x = 0; x + tw <= w; ++x) {
            // Ink just around the text counts against it too: a candidate that
            // is the start of a longer text on screen does not match it.
            const int x0 = std::max(0, x - kMarginX), y0 = std::max(0, y - kMarginY);
            const int x1 = std::min(w, x + tw + kMarginX), y1 = std::min(h, y + th + kMarginY);
            const int inBox = sum[size_t(y1) * (w + 1) + x1] - sum[size_t(y0) * (w + 1) + x1] -
                              sum[size_t(y1) * (w + 1) + x0] + sum[size_t(y0) * (w + 1) + x0];
            // The score cannot pass min/max of the two counts: skip hopeless places.
            if (std::min(inBox, n) <= m.score * std::max(inBox, n))
                continue;
            int hits = 0;
            for (int i = 0; i < n; ++i)
                hits += s[size_t(y + g.dy[i]) * w + x + g.dx[i]];
            const double score = double(hits) / double(n + inBox - hits);
            if (score > m.score) {
                m.score = score;
                m.at = QPoint(a.left() + x, a.top() + y);
            }
        }
    }
    return m;
}

TextOnScreen::Match TextOnScreen::best(const QImage& shot, const QRect& area,
                                       const QStringList& candidates, const Look& look) {
    Match top;
    for (const QString& text : candidates) {
        const Match m = find(shot, area, text, look);
        qInfo("\"%s\": %.3f at %d,%d", qPrintable(text), m.score, m.at.x(), m.at.y());
        if (m.score > top.score)
            top = m;
    }
    return top;
}

}  // namespace vexora::test
