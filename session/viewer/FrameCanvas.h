#pragma once

#include "session/RemoteSessionWindow.h"

#include <QImage>
#include <QRect>
#include <QSize>
#include <QWidget>

class QScrollBar;

namespace vexora {

// The viewer's picture of the remote desktop: placed by the window's display
// mode and zoom, with scroll bars while the zoomed picture is larger than the
// canvas, a placeholder before the first picture, an arrow at the host's
// pointer while another controller holds the control token, and a warning
// band while pictures stop coming. It only paints and maps events; it has no
// timer (the window's 1 s tick repaints it during a stall).
//
// Threads: GUI thread only.
class RemoteSessionWindow::FrameCanvas : public QWidget {
public:
    explicit FrameCanvas(RemoteSessionWindow* window);
    ~FrameCanvas() override;

    // A new picture (already a deep copy); repaints.
    void setFrame(const QImage& frame);
    const QImage& frame() const { return frame_; }
    QSize frameSize() const { return frameSize_; }
    // Where the last paint drew the picture; null while there is none.
    QRect imageRect() const { return imageRect_; }
    // Scroll ranges and offsets follow the picture, zoom and canvas size.
    void relayout(bool centre);
    QScrollBar* hScroll() const { return hScroll_; }
    QScrollBar* vScroll() const { return vScroll_; }
    // The picture area in device pixels for the view-size report; (0, 0)
    // (no limit) unless the picture is fitted or stretched at zoom 100.
    QSize viewArea() const;

protected:
    // Viewer role: mouse, wheel and keys become the window's input messages.
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    // Keys and buttons held when the focus goes would stay down on the host.
    void focusOutEvent(QFocusEvent* event) override;
    // Tab belongs to the remote desktop, not to the local focus chain.
    bool focusNextPrevChild(bool next) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    bool viewer() const { return window_->role() == WindowRole::Viewer; }
    void sendButton(QMouseEvent* event, bool down);
    void sendKey(QKeyEvent* event, bool down);
    // Shift or Control with the other held: the end of a keyboard take-over.
    static bool endsTakeOver(const QKeyEvent& event);
    QRect placement() const;
    void paintRemotePointer(class QPainter& p);
    void paintStallBand(class QPainter& p);
    void placeBar(QScrollBar* bar, int range, int page, bool centre, const QRect& geometry);

    QImage frame_;
    QSize frameSize_;
    QRect imageRect_;
    QScrollBar* hScroll_;  // Qt children
    QScrollBar* vScroll_;
    int scrollX_ = 0;
    int scrollY_ = 0;
    RemoteSessionWindow* window_;  // the owner
};

}  // namespace vexora
