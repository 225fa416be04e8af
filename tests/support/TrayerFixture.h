#pragma once

#include <QProcess>
#include <QString>

#include <memory>

namespace vexora::test {

// A real XEmbed system tray (trayer) on the current DISPLAY, so that tray icons
// are embedded and clickable as on a desktop. start() returns once the tray owns
// the screen's tray selection; stop() waits until it has let go of it.
class TrayerFixture {
public:
    TrayerFixture() = default;
    ~TrayerFixture();
    TrayerFixture(const TrayerFixture&) = delete;
    TrayerFixture& operator=(const TrayerFixture&) = delete;

    bool start();
    void stop();
    QString error() const { return error_; }

    // Whether some program owns the system tray selection of the current DISPLAY.
    static bool running();

private:
    std::unique_ptr<QProcess> proc_;
    QString error_;
};

}  // namespace vexora::test
