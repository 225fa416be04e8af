#include "installer/gui/InstallerWindow.h"
#include "tests/installer/gui/WindowDriver.h"
#include "tests/installer/worker/ThrowawayRoot.h"
#include "tests/support/TestEnv.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

#include <memory>

using namespace vexora;
using test::ProcessRun;
using test::ThrowawayRoot;
using test::WindowDriver;

namespace {

const QString kBundle = QStringLiteral("/opt/vexora-setup");
const QString kUser = QStringLiteral("vxr-desk");
const QString kAgent = QStringLiteral("/usr/bin/vexora-nb-agent");

}  // namespace

// The window over the real worker repairing an install, in a throw-away root of
// this system (see ThrowawayRoot): it says "安装完成" only when the programs are
// there. Its pkexec and input check are stand-ins that run the worker and the
// installed check program in that root as root. Unlike the other window tests
// this one runs as root, since only root may enter the root; the configuration is
// made by hand for the root's account, so the installer's refusal of root (a
// pre-flight check) does not apply, and the launch buttons are only looked at.
class InstallerRepairTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void saysInstalledOnlyWhenRepaired_data();
    void saysInstalledOnlyWhenRepaired();

private:
    QString standIn(const QString& name, const QString& body);
    template <typename T>
    T* child(const char* name) const {
        return window_->findChild<T*>(QLatin1String(name));
    }
    int page() const { return window_->findChild<QStackedWidget*>()->currentIndex(); }

    QString script_ = qEnvironmentVariable("VEXORA_THROWAWAY_ROOT");
    QString worker_ = qEnvironmentVariable("VEXORA_WORKER_GOOD");
    QString payload_ = qEnvironmentVariable("VEXORA_PAYLOAD_GOOD");
    std::unique_ptr<ThrowawayRoot> root_;
    std::unique_ptr<QTemporaryDir> scripts_;
    std::unique_ptr<InstallerWindow> window_;
};

void InstallerRepairTest::initTestCase() {
    if (::geteuid() != 0)
        QSKIP("needs root: mounts a throw-away root and installs packages in it");
}

void InstallerRepairTest::init() {
    root_ = std::make_unique<ThrowawayRoot>();
    QVERIFY2(root_->start(script_), qPrintable(root_->error()));
    QVERIFY2(root_->prepare(worker_, payload_, kBundle, kUser), qPrintable(root_->error()));
    scripts_ = std::make_unique<QTemporaryDir>();
}

void InstallerRepairTest::cleanup() {
    if (window_ != nullptr && QTest::currentTestFailed())
        WindowDriver::screenshot(WindowDriver::rowName() + QStringLiteral("-failed"));
    if (window_ != nullptr) {
        for (QProcess* p : window_->findChildren<QProcess*>())
            p->waitForFinished(60000);
    }
    window_.reset();
    root_.reset();
}

// A shell script on the host; `$enter` in its body runs what follows in the root.
QString InstallerRepairTest::standIn(const QString& name, const QString& body) {
    const QString path = scripts_->filePath(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return {};
    f.write(("#!/bin/sh\nenter='" + root_->enter().join(' ') + "'\n" + body + "\n").toUtf8());
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

void InstallerRepairTest::saysInstalledOnlyWhenRepaired_data() {
    QTest::addColumn<bool>("spoil");  // the stub's set-up step overwrites the agent again
    QTest::addColumn<QString>("heading");
    QTest::newRow("agent deleted, then repaired") << false << QStringLiteral("安装完成");
    QTest::newRow("agent deleted, and spoiled again") << true << QStringLiteral("安装未完成");
}

// Installed, the agent deleted, then the installer run again through the window.
void InstallerRepairTest::saysInstalledOnlyWhenRepaired() {
    QFETCH(bool, spoil);
    QFETCH(QString, heading);
    const QString worker = kBundle + "/bin/vexora-install-worker";
    const ProcessRun first =
        root_->run({worker, "--install", kBundle + "/payload", "--user", kUser});
    QVERIFY2(first.code == 0, first.err.constData());
    QVERIFY(QFile::remove(root_->hostPath(kAgent)));
    if (spoil) {
        QVERIFY(QDir().mkpath(root_->hostPath("/run/vexora-stub-hold")));
        QFile marker(root_->hostPath("/run/vexora-stub-hold/spoil-agent"));
        QVERIFY(marker.open(QIODevice::WriteOnly));
    }

    SetupConfiguration config;
    config.root = kBundle;  // as the root sees it: pkexec's stand-in runs the worker there
    // pkexec's first argument, its own option, is dropped. The check runs as root
    // here; the stub check answers the same for any account.
    config.pkexec = standIn("pkexec", "shift\nexec $enter \"$@\"");
    config.inputCheck = standIn("check", "exec $enter /usr/bin/vexora-input-check");
    config.currentUser = kUser;
    config.desktopUsers = QStringList{kUser};
    window_ = std::make_unique<InstallerWindow>(config);
    window_->show();
    QVERIFY(QTest::qWaitForWindowActive(window_.get(), 10000));
    QVERIFY(WindowDriver::click(child<QCheckBox>("permissionConsent")));
    auto* install = child<QPushButton>("primary");
    QTRY_VERIFY_WITH_TIMEOUT(install->isEnabled(), 20000);
    QVERIFY(WindowDriver::click(install));
    QTRY_COMPARE_WITH_TIMEOUT(page(), 2, 300000);
    WindowDriver::screenshot(WindowDriver::rowName());

    const QString log = child<QPlainTextEdit>("installationLog")->toPlainText();
    QVERIFY2(child<QLabel>("resultHeading")->text() == heading, qPrintable(log));
    QCOMPARE(child<QPushButton>("launchAgent")->isEnabled(), !spoil);
    if (spoil) {
        QVERIFY2(log.contains("VEXORA_ERROR: Installed files do not match the release: "
                              "/usr/bin/vexora-nb-agent changed"),
                 qPrintable(log));
        QFile spoiled(root_->hostPath(kAgent));
        QVERIFY(spoiled.open(QIODevice::ReadOnly));
        QCOMPARE(spoiled.readAll(), QByteArray(64, '\0'));  // what the window was told of
    } else {
        const ProcessRun agent = root_->run({kAgent});
        QVERIFY2(log.contains("VEXORA_RESULT:installed") && log.contains("stub input check"),
                 qPrintable(log));
        QCOMPARE(agent.out, QByteArray("stub vexora-nb-agent\n"));
    }
}

int main(int argc, char** argv) {
    vexora::test::TestEnv env;
    WindowDriver driver;
    if (!driver.start()) {
        qCritical("no desktop for the window tests: %s", qPrintable(driver.error()));
        return 1;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    InstallerRepairTest tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_InstallerRepair.moc"
