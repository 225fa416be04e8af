/*
 * Drives an InstallerWindow inside the test process whose pkexec and input check are shell scripts
 * written into a per-test temporary folder. configuration builds a SetupConfiguration that points
 * at those scripts, open shows the window, begin clicks through consent and install, and the test
 * then reads the log, buttons and page. Scripts can block on files named through waitFor until
 * release creates them. finish therefore releases the go files before it waits on the window's
 * processes and resets the window, then swaps in a fresh folder for the next test.
 */
#include "tests/installer/gui/StandInWindow.h"

#include "tests/installer/gui/WindowDriver.h"

#include <QCheckBox>
#include <QFile>
#include <QPlainTextEdit>
#include <QProcess>
#include <QStackedWidget>
#include <QTest>

#include <pwd.h>
#include <unistd.h>

namespace vexora::test {

const QString StandInWindow::kMissing = QStringLiteral("<missing>");
const QString StandInWindow::kOther = QStringLiteral("vxs-someone-else");
const QString StandInWindow::kWaiting = QStringLiteral("等待系统管理员授权…");

StandInWindow::StandInWindow() {
    const struct passwd* pw = ::getpwuid(::getuid());
    own_ = pw != nullptr ? QString::fromLocal8Bit(pw->pw_name) : QString();
}

StandInWindow::~StandInWindow() {
    finish();
}

void StandInWindow::finish() {
    if (window_ != nullptr) {
        // A failing test leaves a picture named after its data row before the window goes.
        if (QTest::currentTestFailed())
            WindowDriver::screenshot(WindowDriver::rowName() + QStringLiteral("-failed"));
        // A script parked in a waitFor loop on any of these names would keep its QProcess running
        // through the whole ten-second wait below.
        for (const char* name : {"go", "go1", "go2", "go3"})
            release(QLatin1String(name));
        for (QProcess* p : window_->findChildren<QProcess*>())
            p->waitForFinished(10000);
        window_.reset();
    }
    // Replacing the QTemporaryDir deletes the old folder with its scripts and marker files, so a
    // release left over from this test cannot let the next test's scripts through.
    dir_ = std::make_unique<QTemporaryDir>();
}

QString StandInWindow::standIn(const QString& name, const QString& body) {
    const QString file = path(name);
    QFile f(file);
    if (!f.open(QIODevice::WriteOnly))
        return {};
    // Every script first sets dir to this folder, which is what waitFor's loop and the check's
    // touch refer to.
    const QString script = QStringLiteral("#!/bin/sh\ndir='%1'\n").arg(dir_->path()) + body + '\n';
    f.write(script.toUtf8());
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return file;
}

QString StandInWindow::waitFor(const QString& name) {
    return QStringLiteral("while [ ! -e \"$dir/%1\" ]; do sleep 0.01; done\n").arg(name);
}

bool StandInWindow::release(const QString& name) const {
    return QFile(path(name)).open(QIODevice::WriteOnly);
}

SetupConfiguration StandInWindow::configuration(const QString& pkexecBody,
                                                const QString& checkBody) {
    SetupConfiguration config;
    config.root = path(QStringLiteral("bundle"));
    // With kMissing the configuration names a path in the folder where nothing is ever written, so
    // the window is given a program that does not exist.
    config.pkexec = pkexecBody == kMissing ? path(QStringLiteral("no-pkexec"))
                                           : standIn(QStringLiteral("pkexec"), pkexecBody);
    config.inputCheck = checkBody == kMissing ? path(QStringLiteral("no-check"))
                                              : standIn(QStringLiteral("check"),
                                                        "touch \"$dir/check-ran\"\n" + checkBody);
    config.currentUser = own_;
    config.desktopUsers = QStringList{own_, kOther};
    // Sorted, so the two accounts are listed alphabetically rather than with the own account
    // first.
    config.desktopUsers.sort();
    return config;
}

bool StandInWindow::open(const SetupConfiguration& config) {
    window_ = std::make_unique<InstallerWindow>(config);
    window_->show();
    return QTest::qWaitForWindowActive(window_.get(), 10000);
}

bool StandInWindow::begin() {
    auto* consent = child<QCheckBox>("permissionConsent");
    auto* install = child<QPushButton>("primary");
    // Clicking a checked box would uncheck it, so the box is clicked only while it is clear.
    if (!consent->isChecked() && !WindowDriver::click(consent))
        return false;
    if (!QTest::qWaitFor([&] { return install->isEnabled(); }, 20000))
        return false;
    // Index 1 of the stacked widget is the page the installer shows once installing starts.
    return WindowDriver::click(install) && QTest::qWaitFor([&] { return page() == 1; }, 20000);
}

QPushButton* StandInWindow::button(const QString& text) const {
    for (QPushButton* b : window_->findChildren<QPushButton*>()) {
        if (b->text() == text)
            return b;
    }
    return nullptr;
}

QStringList StandInWindow::logLines() const {
    return child<QPlainTextEdit>("installationLog")->toPlainText().split(QLatin1Char('\n'));
}

int StandInWindow::page() const {
    // Reads the first QStackedWidget found among the window's children.
    return window_->findChild<QStackedWidget*>()->currentIndex();
}

}  // namespace vexora::test
