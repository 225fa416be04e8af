#pragma once

#include "installer/gui/InstallerWindow.h"

#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace vexora::test {

// An installer window in the test's process whose pkexec and input check are
// shell scripts that the test writes: they give the output sequences, exit codes
// and check results that this machine cannot give for real (a person dismissing a
// polkit dialog, a missing /dev/uinput, a crash). The scripts see their folder as
// $dir; a script can wait for a file there that the test creates (waitFor).
class StandInWindow {
public:
    static const QString kMissing;  // as a script body: no such program at all
    static const QString kOther;    // an account other than the test's own
    static const QString kWaiting;  // the status before the worker says anything

    StandInWindow();
    ~StandInWindow();

    // Ends the test's window (stand-ins still running are released first) and
    // starts the next test with a fresh folder.
    void finish();

    // A configuration for the own account and kOther, with the two stand-ins.
    SetupConfiguration configuration(const QString& pkexecBody, const QString& checkBody);
    bool open(const SetupConfiguration& config);
    // Consent and install, both clicked; true once the progress page shows.
    bool begin();

    // Shell text that waits until the test creates $dir/<name>.
    static QString waitFor(const QString& name);
    // Creates $dir/<name>.
    bool release(const QString& name) const;
    QString path(const QString& name) const { return dir_->filePath(name); }

    InstallerWindow* window() const { return window_.get(); }
    // Destroys the window at once, whatever its processes are doing.
    void destroyWindow() { window_.reset(); }
    QString own() const { return own_; }
    template <typename T>
    T* child(const char* name) const {
        return window_->findChild<T*>(QLatin1String(name));
    }
    QPushButton* button(const QString& text) const;
    QStringList logLines() const;
    int page() const;

private:
    QString standIn(const QString& name, const QString& body);

    std::unique_ptr<QTemporaryDir> dir_ = std::make_unique<QTemporaryDir>();
    std::unique_ptr<InstallerWindow> window_;
    QString own_;
};

}  // namespace vexora::test
