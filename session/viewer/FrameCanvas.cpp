#include "session/viewer/FrameCanvas.h"

#include "session/viewer/CanvasPlacement.h"
#include "session/viewer/InputMapping.h"
#include "session/viewer/X11KeyLevels.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPolygonF>
#include <QScrollBar>
#include <QWheelEvent>

#include <optional>

namespace vexora {
namespace {

// Paints the remote picture and forwards local input as the window's messages. paintEvent gets the
// rectangle from CanvasPlacement using the window's mode and zoom and this canvas's scroll
// offsets, and stores it in imageRect_. Mouse moves are mapped through that stored rectangle, so
// pointer mapping follows the last paint. relayout redoes the scroll bars when the picture or
// canvas size changes, and the bars' signals feed scrollX_ and scrollY_. Input goes out only in
// the Viewer role.
const QColor kBackground(0x44, 0x44, 0x4C);
const QColor kPlaceholder(0xC8, 0xC8, 0xCC);
const QColor kBandAmber(0x8A, 0x5A, 0x00);
const QColor kBandRed(0x8B, 0x1A, 0x1A);
constexpr int kBandHeight = 30;
constexpr std::int64_t kBandAfterMs = 5000;
constexpr std::int64_t kRedAfterMs = 20000;
// The bar thickness used when the style's size hint reports none.
constexpr int kBarFallback = 14;
constexpr int kSingleStep = 40;

// The overlay arrow, tip at (0, 0), in pixels.
const QPointF kArrow[] = {{0, 0},       {0, 17},     {4.2, 13.2}, {7.4, 19.6},
                          {10.2, 18.2}, {7.0, 12.0}, {12.6, 11.4}};
constexpr double kArrowOutline = 1.2;

}  // namespace

// Both bars stay hidden until relayout finds a range; mouse tracking lets moves without a pressed
// button reach mouseMoveEvent.
RemoteSessionWindow::FrameCanvas::FrameCanvas(RemoteSessionWindow* window)
    : QWidget(window),
      hScroll_(new QScrollBar(Qt::Horizontal, this)),
      vScroll_(new QScrollBar(Qt::Vertical, this)),
      window_(window) {
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(true);
    hScroll_->hide();
    vScroll_->hide();
    connect(hScroll_, &QScrollBar::valueChanged, this, [this](int v) {
        scrollX_ = v;
        update();
    });
    connect(vScroll_, &QScrollBar::valueChanged, this, [this](int v) {
        scrollY_ = v;
        update();
    });
}

RemoteSessionWindow::FrameCanvas::~FrameCanvas() = default;

void RemoteSessionWindow::FrameCanvas::setFrame(const QImage& frame) {
    // Scroll ranges depend on the picture size, so only a size change re-lays the bars, keeping
    // the current offsets.
    const bool resized = frame.size() != frameSize_;
    frame_ = frame;
    frameSize_ = frame.size();
    if (resized)
        relayout(false);
    update();
}

QRect RemoteSessionWindow::FrameCanvas::placement() const {
    CanvasPlacement::Input in;
    in.displayMode = window_->displayMode();
    in.widget = size();
    in.picture = frame_.size();
    in.remoteLogical = window_->remoteLogicalSize();
    in.zoomPercent = window_->zoomPercent();
    in.scrollX = scrollX_;
    in.scrollY = scrollY_;
    return CanvasPlacement::drawn(in);
}

void RemoteSessionWindow::FrameCanvas::placeBar(QScrollBar* bar, int range, int page, bool centre,
                                                const QRect& geometry) {
    // Page step is the canvas extent along that axis, at least 1; centre puts the thumb mid-range,
    // e.g. range 200 gives 100.
    if (range <= 0) {
        bar->hide();
        return;
    }
    bar->setRange(0, range);
    bar->setPageStep(std::max(page, 1));
    bar->setSingleStep(kSingleStep);
    if (centre)
        bar->setValue(range >> 1);
    bar->setGeometry(geometry);
    bar->show();
    bar->raise();
}

void RemoteSessionWindow::FrameCanvas::relayout(bool centre) {
    QSize ranges(0, 0);
    if (!frame_.isNull()) {
        CanvasPlacement::Input in;
        in.displayMode = window_->displayMode();
        in.widget = size();
        in.picture = frame_.size();
        in.remoteLogical = window_->remoteLogicalSize();
        in.zoomPercent = window_->zoomPercent();
        ranges = CanvasPlacement::scrollRanges(in);
    }
    const int w = width();
    const int h = height();
    // Each bar leaves a corner the thickness of the other, even when only one bar shows.
    const int barH =
        hScroll_->sizeHint().height() > 0 ? hScroll_->sizeHint().height() : kBarFallback;
    const int barW = vScroll_->sizeHint().width() > 0 ? vScroll_->sizeHint().width() : kBarFallback;
    placeBar(hScroll_, ranges.width(), w, centre, QRect(0, h - barH, w - barW, barH));
    placeBar(vScroll_, ranges.height(), h, centre, QRect(w - barW, 0, barW, h - barH));
    // An axis without a bar scrolls no more, so its offset returns to 0.
    if (ranges.width() <= 0)
        scrollX_ = 0;
    if (ranges.height() <= 0)
        scrollY_ = 0;
}

void RemoteSessionWindow::FrameCanvas::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), kBackground);
    // Before the first picture, imageRect_ becomes null, so pointerFraction rejects every mouse
    // move.
    if (frame_.isNull()) {
        QFont f = font();
        f.setPointSize(14);
        p.setFont(f);
        p.setPen(kPlaceholder);
        p.drawText(rect(), Qt::AlignCenter, QStringLiteral("等待对方第一帧..."));
        imageRect_ = QRect();
    } else {
        // Stored so that mouse moves and viewArea use where the picture was last painted.
        imageRect_ = placement();
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(imageRect_, frame_);
        paintRemotePointer(p);
    }
    paintStallBand(p);
}

void RemoteSessionWindow::FrameCanvas::paintRemotePointer(QPainter& p) {
    // Only while another controller holds the token: otherwise the local
    // pointer shows the host's shape in the host's place.
    if (!window_->tokenMode() || window_->ownsControl())
        return;
    const std::optional<QPointF> tip = window_->remoteCursor().overlayTip(imageRect_);
    if (!tip)
        return;
    QPolygonF arrow;
    for (const QPointF& corner : kArrow)
        arrow << *tip + corner;
    // save and restore keep the antialiasing, pen and brush from reaching the stall band painted
    // afterwards.
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(Qt::black, kArrowOutline));
    p.setBrush(Qt::white);
    p.drawPolygon(arrow);
    p.restore();
}

void RemoteSessionWindow::FrameCanvas::paintStallBand(QPainter& p) {
    if (window_->role() != WindowRole::Viewer)
        return;
    const std::int64_t s = window_->msSinceLastFrame();
    // Example: 7400 ms without a picture draws amber reading 7 seconds; from 20000 ms the band is
    // red.
    if (s < kBandAfterMs)
        return;
    const QRect band(0, 0, width(), kBandHeight);
    p.fillRect(band, s >= kRedAfterMs ? kBandRed : kBandAmber);
    QFont f = font();
    f.setPointSize(11);
    f.setBold(true);
    p.setFont(f);
    p.setPen(Qt::white);
    p.drawText(band, Qt::AlignCenter,
               QStringLiteral("⚠ 已 %1 秒未收到画面，连接可能中断…").arg(s / 1000));
}

void RemoteSessionWindow::FrameCanvas::resizeEvent(QResizeEvent*) {
    // The new canvas size changes the scroll ranges, then the window reports the view size.
    relayout(false);
    window_->sendViewSize();
}

QSize RemoteSessionWindow::FrameCanvas::viewArea() const {
    if (window_->displayMode() > 1 || window_->zoomPercent() != 100)
        return QSize(0, 0);
    // Before the first paint the whole canvas counts; logical pixels round to device pixels, e.g.
    // 800 at ratio 1.25 gives 1000.
    const QRect area = imageRect_.isValid() ? imageRect_ : rect();
    const double ratio = devicePixelRatioF();
    return QSize(int(area.width() * ratio + 0.5), int(area.height() * ratio + 0.5));
}

void RemoteSessionWindow::FrameCanvas::sendButton(QMouseEvent* event, bool down) {
    // Accepted in every role, so the event does not reach the parent.
    event->accept();
    if (viewer())
        window_->sendMouseButton(InputMapping::buttonName(event->button()), down);
}

void RemoteSessionWindow::FrameCanvas::mousePressEvent(QMouseEvent* event) {
    sendButton(event, true);
}

void RemoteSessionWindow::FrameCanvas::mouseReleaseEvent(QMouseEvent* event) {
    sendButton(event, false);
}

void RemoteSessionWindow::FrameCanvas::mouseMoveEvent(QMouseEvent* event) {
    event->accept();
    window_->updateFullscreenToolbar(int(event->position().y()));
    double x = 0;
    double y = 0;
    // The toolbar check runs in every role; a move is sent only when it falls on the last painted
    // picture.
    if (viewer() && CanvasPlacement::pointerFraction(imageRect_, event->position(), &x, &y))
        window_->sendMouseMove(x, y);
}

void RemoteSessionWindow::FrameCanvas::wheelEvent(QWheelEvent* event) {
    event->accept();
    if (viewer())
        window_->sendWheel(event->angleDelta().x(), event->angleDelta().y());
}

void RemoteSessionWindow::FrameCanvas::sendKey(QKeyEvent* event, bool down) {
    event->accept();
    if (!viewer())
        return;
    // The key's unshifted symbol comes from the native event; when InputMapping yields no key,
    // nothing is sent.
    const std::uint32_t unshifted = X11KeyLevels::unshifted(
        event->nativeScanCode(), event->nativeModifiers(), event->nativeVirtualKey());
    const std::optional<InputMapping::Key> key =
        InputMapping::key(event->nativeVirtualKey(), unshifted, event->modifiers(), down);
    if (key)
        window_->sendKey(key->vk, key->down, key->ext);
}

void RemoteSessionWindow::FrameCanvas::keyPressEvent(QKeyEvent* event) {
    // The key press that ends take-over is consumed and never reaches the host.
    if (window_->takeOver() && endsTakeOver(*event)) {
        event->accept();
        window_->setTakeOver(false);
        return;
    }
    sendKey(event, true);
}

bool RemoteSessionWindow::FrameCanvas::endsTakeOver(const QKeyEvent& event) {
    // X reports the modifiers held before the key, so the key itself counts as held.
    Qt::KeyboardModifiers held = event.modifiers();
    if (event.key() == Qt::Key_Shift)
        held |= Qt::ShiftModifier;
    else if (event.key() == Qt::Key_Control)
        held |= Qt::ControlModifier;
    else
        return false;
    return held.testFlag(Qt::ShiftModifier) && held.testFlag(Qt::ControlModifier);
}

void RemoteSessionWindow::FrameCanvas::keyReleaseEvent(QKeyEvent* event) {
    sendKey(event, false);
}

void RemoteSessionWindow::FrameCanvas::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    if (viewer())
        window_->releaseHeldInput();
}

bool RemoteSessionWindow::FrameCanvas::focusNextPrevChild(bool next) {
    // Returning false in the Viewer role lets Tab and Backtab arrive as key events for sendKey.
    return viewer() ? false : QWidget::focusNextPrevChild(next);
}

}  // namespace vexora
