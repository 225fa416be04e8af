#pragma once

#include <QProcess>
#include <QRect>
#include <QString>

namespace vexora::test {

// An xev window on an X display: a plain X client that reports every key and
// button event the server delivers to it, so that a test sees what injected
// input reached a real window (each press once, nothing held).
class XevSink {
public:
    XevSink() = default;
    ~XevSink() { stop(); }
    XevSink(const XevSink&) = delete;
    XevSink& operator=(const XevSink&) = delete;

    // Opens the window at `place`, waits until the window manager mapped it and
    // gives it the focus; geometry() is then where it really is, in root coordinates.
    bool start(const QString& display, const QRect& place);
    void stop();
    QRect geometry() const { return geometry_; }
    // Events named `event` ("KeyPress", "ButtonRelease", ...) whose report holds
    // `detail` ("keysym 0x61,", "button 4,").
    int count(const QString& event, const QString& detail);
    // Every report so far, for failure messages.
    QString text();

private:
    QProcess proc_;
    QString display_;
    QRect geometry_;
    QByteArray out_;
};

}  // namespace vexora::test
