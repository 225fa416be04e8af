/*
 * Holds the viewer's display state and applies it to the session window, toolbar, canvas and
 * media. Most changes end by relaying out the canvas, and a display-mode change also sends the new
 * view size. Window sizing goes through DisplayGeometry: modes 2 and 3 fit the remote logical size
 * while keeping its aspect, and the other modes fit the frame. Status messages go to the window's
 * status bar, each kind with its own timeout.
 */
#include "session/viewer/ViewerDisplay.h"

#include "core/App.h"
#include "session/RemoteSessionWindow.h"
#include "session/viewer/FrameCanvas.h"
#include "session/viewer/SessionToolbar.h"
#include "session/viewer/ViewerMedia.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QScreen>
#include <QSettings>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>

namespace vexora {
namespace {

constexpr int kFullScreenStatusMs = 5000;
constexpr int kZoomStatusMs = 3000;
constexpr int kTakeOverStatusMs = 4000;
constexpr int kReleaseStatusMs = 3000;
constexpr int kRecordStatusMs = 3000;
constexpr int kSendFileStatusMs = 4000;
// The bar shows at y ≤ 6 and hides above 60; between those, it keeps its state, so the pointer can
// move down onto the bar without hiding it.
constexpr int kShowToolbarAtY = 6;
constexpr int kHideToolbarAboveY = 60;

}  // namespace

ViewerDisplay::ViewerDisplay(RemoteSessionWindow* window, SessionToolbar* toolbar,
                             ViewerMedia* media, int displayMode)
    : window_(window), toolbar_(toolbar), media_(media), displayMode_(displayMode) {}

void ViewerDisplay::status(const QString& text, int ms) {
    window_->statusBar()->showMessage(text, ms);
}

void ViewerDisplay::relayout() {
    if (auto* canvas = window_->canvas()) {
        canvas->relayout(true);
        canvas->update();
    }
}

void ViewerDisplay::setDisplayMode(bool fullScreen, int mode) {
    displayMode_ = mode;
    // The mode is stored on every call, even when it is unchanged.
    settings().setValue(QStringLiteral("Session/DisplayMode"), mode);
    // Only a real transition acts, so repeated calls with the same flag leave the window alone.
    if (fullScreen && !fullScreen_) {
        fullScreen_ = true;
        window_->showFullScreen();
        // A viewer takes over the keyboard on entering full screen.
        if (window_->role() == WindowRole::Viewer)
            setTakeOver(true);
        toolbar_->bar()->hide();
        status(QStringLiteral("已进入全屏 — 鼠标移到顶部取回工具栏，Ctrl+Shift 释放接管"),
               kFullScreenStatusMs);
    } else if (!fullScreen && fullScreen_) {
        fullScreen_ = false;
        window_->showNormal();
        toolbar_->bar()->show();
        // Leaving full screen gives the keyboard back, which also releases held input.
        if (takeOver_)
            setTakeOver(false);
    }
    toolbar_->showFullScreen(fullScreen_);
    // Modes 2 and 3 refit the window whenever it is not full screen, including right after leaving
    // full screen.
    if (!fullScreen_ && (mode == 2 || mode == 3))
        fitWindowKeepAspect();
    relayout();
    // The size is sent after relayout so it measures the new area.
    window_->sendViewSize();
}

void ViewerDisplay::updateFullscreenToolbar(int y) {
    QToolBar* bar = toolbar_->bar();
    if (!fullScreen_ || !bar)
        return;
    if (y <= kShowToolbarAtY && bar->isHidden())
        bar->show();
    else if (y > kHideToolbarAboveY && !bar->isHidden())
        bar->hide();
}

QSize ViewerDisplay::remoteLogicalSize() const {
    const auto* canvas = window_->canvas();
    // Without a canvas, the window's ratio is used and the frame size is empty.
    const double ratio = canvas ? canvas->devicePixelRatioF() : window_->devicePixelRatioF();
    const QSize frame = canvas ? canvas->frameSize() : QSize();
    return DisplayGeometry::remoteLogicalSize(QSize(monitors_.width, monitors_.height), frame,
                                              displayMode_, ratio, monitors_.dpi);
}

namespace {

QScreen* screenOf(QWidget* w) {
    QScreen* s = w->screen();
    return s ? s : QGuiApplication::primaryScreen();
}

}  // namespace

void ViewerDisplay::fitWindowKeepAspect() {
    auto* canvas = window_->canvas();
    if (fullScreen_ || !canvas)
        return;
    const QSize logical = remoteLogicalSize();
    QScreen* screen = screenOf(window_);
    if (!logical.isValid() || !screen)
        return;
    const QRect avail = screen->availableGeometry();
    // room is the available screen minus the window's chrome outside the canvas; for example, 1920
    // available with a 1280-wide frame around a 1260-wide canvas gives 1900.
    const QSize room(avail.width() - (window_->frameGeometry().width() - canvas->width()),
                     avail.height() - (window_->frameGeometry().height() - canvas->height()));
    const QSize size = DisplayGeometry::fitKeepAspect(logical, room);
    // The fitted canvas size plus the window's extra size around the canvas, such as the toolbar
    // and status bar, gives the window size.
    window_->resize(size + window_->size() - canvas->size());
}

void ViewerDisplay::fitWindowToFrame() {
    auto* canvas = window_->canvas();
    const QSize frame = canvas ? canvas->frameSize() : QSize();
    if (fullScreen_ || frame.width() < 1 || frame.height() < 1)
        return;
    if (displayMode_ == 2 || displayMode_ == 3) {
        fitWindowKeepAspect();
        return;
    }
    QScreen* screen = screenOf(window_);
    if (!screen)
        return;
    // extra is the height taken by everything above and below the canvas; fitToFrame adds it back.
    const int extra = window_->height() - canvas->height();
    window_->resize(DisplayGeometry::fitToFrame(frame, screen->availableGeometry().size(), extra));
}

void ViewerDisplay::firstPicture() {
    // This runs once per display, only for a viewer that is not full screen.
    if (fittedOnce_ || fullScreen_ || window_->role() != WindowRole::Viewer)
        return;
    fittedOnce_ = true;
    // Queued with a zero delay, it runs after the current event; window_ is the context, so it is
    // dropped if the window is destroyed first.
    QTimer::singleShot(0, window_, [w = window_] { w->fitWindowToFrame(); });
}

void ViewerDisplay::setZoom(int delta) {
    const int next = DisplayGeometry::zoomAfter(zoomPercent_, delta);
    // When zoomAfter returns the same value, nothing changes and no status or relayout follows.
    if (next == zoomPercent_)
        return;
    zoomPercent_ = next;
    status(next == 100 ? QStringLiteral("缩放 100%（原始）")
                       : QStringLiteral("缩放 %1%（拖动滚动条平移画面）").arg(next),
           kZoomStatusMs);
    relayout();
}

void ViewerDisplay::setTakeOver(bool on) {
    takeOver_ = on;
    toolbar_->showTakeOver(on);
    auto* canvas = window_->canvas();
    if (!canvas)
        return;
    if (on) {
        // Focus and the keyboard grab send every key to the canvas until release.
        canvas->setFocus(Qt::OtherFocusReason);
        canvas->grabKeyboard();
        status(QStringLiteral("已接管键盘 — Ctrl+Shift 释放"), kTakeOverStatusMs);
        return;
    }
    canvas->releaseKeyboard();
    // Keys pressed during the take-over would otherwise stay down on the host.
    window_->releaseHeldInput();
    status(QStringLiteral("已释放键鼠接管"), kReleaseStatusMs);
}

void ViewerDisplay::toggleMute() {
    muted_ = !muted_;
    media_->setMuted(muted_);
    // Muting closes the player and unmuting opens it again, in addition to setting the flag.
    if (muted_)
        media_->closePlayer();
    else
        media_->openPlayer();
    toolbar_->showMuted(muted_);
}

void ViewerDisplay::toggleRecording() {
    recording_ = !recording_;
    // Nothing is recorded: the entry only keeps its flag.
    status(recording_ ? QStringLiteral("录制中（占位 — 编码落盘尚未接入）")
                      : QStringLiteral("已停止录制"),
           kRecordStatusMs);
}

void ViewerDisplay::onMonitorsInfo(const QJsonObject& payload) {
    // Refitting happens only when applyMonitors reports a change.
    const bool changed = DisplayGeometry::applyMonitors(payload, &monitors_);
    if (changed && (displayMode_ == 2 || displayMode_ == 3) && !fullScreen_) {
        fitWindowKeepAspect();
        if (auto* canvas = window_->canvas())
            canvas->update();
    }
    // The input side gets the current index so the next monitor request counts on from it.
    window_->viewerInput().setMonitors(monitors_.count, monitors_.index);
    updateMonitorAction();
    const QJsonValue name = payload.value(QLatin1String("name"));
    // The title changes only when the host sent a non-empty name string.
    if (name.isString() && !name.toString().isEmpty())
        window_->setWindowTitle(
            QStringLiteral("远程会话 — %1 (%2)").arg(window_->peerId(), name.toString()));
}

void ViewerDisplay::updateMonitorAction() {
    toolbar_->showMonitors(monitors_.count, monitors_.index);
}

void ViewerDisplay::chooseFileToSend() {
    // A child of the window, opened without a loop of its own: a session that
    // ends while it is open takes it with the window, and no answer comes.
    auto* picker = new QFileDialog(window_, QStringLiteral("选择要发送的文件"));
    picker->setAttribute(Qt::WA_DeleteOnClose);
    picker->setFileMode(QFileDialog::ExistingFile);
    // window_ is the connection context; an empty path is ignored.
    QObject::connect(picker, &QFileDialog::fileSelected, window_, [this](const QString& path) {
        if (path.isEmpty())
            return;
        emit window_->requestSendFile(path);
        status(QStringLiteral("已发起文件传输：") + QFileInfo(path).fileName(), kSendFileStatusMs);
    });
    // open() returns at once; the choice arrives through fileSelected.
    picker->open();
}

void ViewerDisplay::closing() {
    // The grab is released before the window goes, so the keyboard is not left grabbed.
    if (takeOver_ && window_->canvas())
        window_->canvas()->releaseKeyboard();
}

}  // namespace vexora
