#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <vector>

struct _XDisplay;

namespace vexora::test {

// An X client of its own for the capture tests: paints known pixels on the root
// window, sets pointer images with names, moves the pointer, and runs xrandr.
class X11TestClient {
public:
    X11TestClient() = default;
    ~X11TestClient();
    X11TestClient(const X11TestClient&) = delete;
    X11TestClient& operator=(const X11TestClient&) = delete;

    // Connects to $DISPLAY, or to `display` when given.
    bool open(const QString& display = QString());
    int rootWidth() const;
    int rootHeight() const;

    // Makes rgb(x, y) (0xRRGGBB) the root window's persistent background.
    bool paintRoot(const std::function<uint32_t(int x, int y)>& rgb);
    // Sets the root window's pointer image: premultiplied ARGB, row by row, with a name
    // as a theme would give it (empty: no name).
    bool setCursor(const QString& name, int width, int height, int hotX, int hotY,
                   const std::vector<uint32_t>& argb);
    bool warpPointer(int x, int y);
    // Switches the screen's one output to a mode of width x height and the screen to
    // that size, as a game or `xrandr --output ... --mode` does; within the size the
    // server started with.
    bool switchMode(int width, int height);

    // Runs xrandr with the arguments; its exit code and output in `output`.
    static int xrandr(const QStringList& args, QString* output = nullptr);

    // A pattern with a different colour for every pixel of a 4096 x 4096 area.
    static uint32_t pattern(int x, int y);

private:
    _XDisplay* display_ = nullptr;
};

}  // namespace vexora::test
