#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>

namespace vexora::test {

// A private X server (Xvfb) for one test: picks a free display number itself,
// points DISPLAY at it while running, and stops it when destroyed.
class XvfbFixture {
public:
    struct Options {
        int width = 1280;
        int height = 800;
        int depth = 24;
        QStringList extraArgs;  // e.g. {"-extension", "MIT-SHM"}
    };

    XvfbFixture() = default;
    ~XvfbFixture();
    XvfbFixture(const XvfbFixture&) = delete;
    XvfbFixture& operator=(const XvfbFixture&) = delete;

    // False with error() set when Xvfb is missing or did not come up.
    bool start(const Options& opts);
    bool start() { return start(Options{}); }
    void stop();

    bool running() const;
    QString display() const { return display_; }  // ":N"
    QString error() const { return error_; }

private:
    std::unique_ptr<QProcess> proc_;
    QString display_;
    QString error_;
    QByteArray oldDisplay_;
    bool hadDisplay_ = false;
};

}  // namespace vexora::test
