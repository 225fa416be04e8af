#pragma once

#include <QProcess>
#include <QString>

#include <memory>

namespace vexora::test {

// A small window manager (openbox) on the current DISPLAY, so that windows under
// test are mapped, framed, focused and closed as on a desktop. start() returns
// once openbox has taken the screen; the destructor stops it.
class OpenboxFixture {
public:
    OpenboxFixture() = default;
    ~OpenboxFixture();
    OpenboxFixture(const OpenboxFixture&) = delete;
    OpenboxFixture& operator=(const OpenboxFixture&) = delete;

    bool start();
    void stop();
    QString error() const { return error_; }

private:
    std::unique_ptr<QProcess> proc_;
    QString error_;
};

}  // namespace vexora::test
