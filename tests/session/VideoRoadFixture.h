#pragma once

#include "tests/session/PeersFixture.h"
#include "tests/support/XvfbFixture.h"

#include <QByteArray>
#include <QImage>
#include <QJsonObject>
#include <QList>
#include <QRect>
#include <QSize>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace vexora::test {

// Peak signal-to-noise ratio of two pictures of one size over R, G and B, in
// dB, leaving out `skip`; 0 when the sizes differ, 99 when they are equal.
double psnr(const QImage& a, const QImage& b, const QRect& skip = {});
// A picture with gradients, shapes and text that H.264 keeps well; `variant`
// changes the colours, shapes and the text.
QImage knownImage(int variant, const QSize& size);
// The pictures ffmpeg decodes from an Annex-B stream, in order; empty with
// `error` set on failure.
QList<QImage> ffmpegDecode(const QByteArray& annexB, const QSize& size, QString* error);

// The video suites' set-up: the session peers' namespaces and test server,
// and a host desktop of its own (a second Xvfb without a window manager, so
// the viewer's window never shows up in what the host captures). Pictures go
// to the host's screen with the agent's "paint" command and are compared with
// `xwd` dumps of that screen.
class VideoRoadFixture {
public:
    static constexpr int kWidth = 1024;
    static constexpr int kHeight = 640;
    // Where the agent's ticker changes the picture on every capture.
    static QRect tickerRect() { return QRect(0, 0, 64, 64); }

    QString setUp(bool* skip);
    void tearDown();
    PeersFixture& peers() { return peers_; }
    QString hostDisplay() const { return hostX_.display(); }

    // An agent on the host desktop in namespace b and a controller in a, the
    // agent showing `image` (and its ticker) before the call; both connected.
    bool startSession(const QImage& image, bool ticker, std::unique_ptr<SessionPeerProcess>* agent,
                      std::unique_ptr<SessionPeerProcess>* ctl);
    // Shows `image` on the host's screen and waits until `xwd` sees it.
    bool paint(SessionPeerProcess& agent, const QImage& image, bool ticker = false);
    // The host's screen as `xwd` dumps it; null on failure.
    QImage xwd();
    // The viewer's decoded picture; null before the first. `reply` gets the stats event.
    QImage dump(SessionPeerProcess& ctl, QJsonObject* reply = nullptr);
    // The viewer canvas's picture area as the X server shows it.
    QImage grab(SessionPeerProcess& ctl);
    // The window's media stats event ({"stats": {...}, ...}).
    QJsonObject stats(SessionPeerProcess& p);
    // Waits until the viewer's picture reaches 30 dB against `reference`
    // (outside `skip`); the last PSNR measured.
    double waitPicture(SessionPeerProcess& ctl, const QImage& reference, int ms,
                       const QRect& skip = {});
    QString error() const { return error_; }

private:
    QJsonObject command(SessionPeerProcess& p, const char* name, const QJsonObject& args);

    PeersFixture peers_;
    XvfbFixture hostX_;
    QTemporaryDir scratch_;
    int files_ = 0;
    QString error_;
};

}  // namespace vexora::test
