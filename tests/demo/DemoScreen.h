#pragma once

#include <QImage>
#include <QRect>
#include <QString>
#include <QStringList>

namespace vexora::test {

// What the demo sees of and does to one private X display, from outside the
// programs: windows found by title, screenshots, X input, and the places of
// the primary button and of the agent's picture found by their colours.
class DemoScreen {
public:
    // `display`: e.g. ":7"; `scratch`: a folder for the screenshot files.
    DemoScreen(const QString& display, const QString& scratch);

    const QString& display() const { return display_; }
    QString error() const { return error_; }

    // Runs xdotool on this display; its standard output (empty, not null, when it
    // printed nothing), or a null string on failure.
    QString xdotool(const QStringList& args);
    // The first viewable window whose title matches `pattern` (a regular
    // expression), of process `pid` when not 0; empty when there is none.
    QString findWindow(const QString& pattern, qint64 pid = 0);
    QRect geometry(const QString& window);
    // A left click at `p`, in screen coordinates.
    bool click(const QPoint& p);
    // Types `text` into the window that has the focus, then presses `key` if given.
    bool type(const QString& text, const QString& key = QString());

    // The root window as `xwd` dumps it, opaque; null on failure. `name`: file name stem.
    QImage screenshot(const QString& name);

    // The first filled primary button (the style's accent colour) inside
    // `within` of `shot`; null when there is none.
    static QRect primaryButton(const QImage& shot, const QRect& within);
    // Where `shot` shows the agent's picture inside `within`: the largest block
    // of rows and columns mostly in the picture's two colours; null when none.
    static QRect pictureArea(const QImage& shot, const QRect& within);

private:
    bool run(const QString& program, const QStringList& args, QString* out = nullptr);

    QString display_;
    QString scratch_;
    QString error_;
};

}  // namespace vexora::test
