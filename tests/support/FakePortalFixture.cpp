/*
 * Runs a private dbus-daemon on a socket in a temporary directory, points this process's
 * session-bus address at it, and runs fake-portal.py on that bus. startBus() comes before
 * startPortal(), and stop() undoes both in reverse order. calls() asks the running portal for its
 * log of calls.
 */
#include "tests/support/FakePortalFixture.h"
#include "tests/support/StopProcess.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QFile>
#include <QJsonDocument>

namespace vexora::test {

namespace {

// A null pointer is a no-op, so this can run on a process that never started or was already
// finished.
void finish(std::unique_ptr<QProcess>& p) {
    if (!p)
        return;
    stopProcess(*p, 5000);
    p.reset();
}

// Without VEXORA_SOURCE_DIR, the script path is taken relative to the current directory.
QString sourceDir() {
    const QByteArray dir = qgetenv("VEXORA_SOURCE_DIR");
    return dir.isEmpty() ? QStringLiteral(".") : QString::fromLocal8Bit(dir);
}

}  // namespace

FakePortalFixture::~FakePortalFixture() {
    stop();
}

bool FakePortalFixture::startBus() {
    dir_ = std::make_unique<QTemporaryDir>();
    const QString socket = dir_->path() + QStringLiteral("/bus");
    QFile conf(dir_->path() + QStringLiteral("/bus.conf"));
    if (!conf.open(QIODevice::WriteOnly)) {
        error_ = QStringLiteral("cannot write the bus configuration");
        return false;
    }
    // No service directory: nothing can be activated behind the test's back.
    conf.write(QStringLiteral(
                   "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                   "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig><type>session</type><listen>unix:path=%1</listen>"
                   "<auth>EXTERNAL</auth><policy context=\"default\">"
                   "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                   "<allow own=\"*\"/></policy></busconfig>\n")
                   .arg(socket)
                   .toUtf8());
    conf.close();
    bus_ = std::make_unique<QProcess>();
    dieWithParent(*bus_);
    bus_->start(QStringLiteral("dbus-daemon"),
                {QStringLiteral("--config-file=") + conf.fileName(), QStringLiteral("--nofork"),
                 QStringLiteral("--print-address=1")});
    // With --print-address=1 the daemon writes its address to standard output once it listens, so
    // the first readable output shows that the socket is ready.
    if (!bus_->waitForStarted(10000) || !bus_->waitForReadyRead(20000)) {
        error_ = QStringLiteral("dbus-daemon did not start: ") +
                 QString::fromLocal8Bit(bus_->readAllStandardError());
        finish(bus_);
        return false;
    }
    // The earlier value and whether one existed are kept so that stop() can restore the variable
    // or unset it.
    hadAddress_ = qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS");
    oldAddress_ = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + QFile::encodeName(socket));
    return true;
}

bool FakePortalFixture::startPortal(const QStringList& options) {
    // Stopping first means a restart with other options never leaves the old portal on the bus.
    stopPortal();
    portal_ = std::make_unique<QProcess>();
    portal_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    dieWithParent(*portal_);
    portal_->start(
        QStringLiteral("/usr/bin/python3"),
        QStringList{sourceDir() + QStringLiteral("/tests/support/fake-portal.py")} + options);
    QByteArray out;
    // Output is collected until the ready line appears. Each wait allows up to 20 s, measured from
    // the last output, so a portal that keeps printing can take longer than that in total.
    while (!out.contains("ready\n") && portal_->waitForReadyRead(20000))
        out += portal_->readAllStandardOutput();
    if (!out.contains("ready\n")) {
        error_ = QStringLiteral("fake portal did not start: ") + QString::fromLocal8Bit(out);
        stopPortal();
        return false;
    }
    return true;
}

void FakePortalFixture::stopPortal() {
    finish(portal_);
}

void FakePortalFixture::stop() {
    stopPortal();
    // The address is only changed once the bus has started, so with no bus there is nothing to
    // restore.
    if (!bus_)
        return;
    finish(bus_);
    if (hadAddress_)
        qputenv("DBUS_SESSION_BUS_ADDRESS", oldAddress_);
    else
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    // The directory holding the socket is removed only after the daemon listening on it has
    // stopped.
    dir_.reset();
}

QJsonArray FakePortalFixture::calls() {
    const QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.portal.Desktop"),
        QStringLiteral("/org/freedesktop/portal/desktop"), QStringLiteral("org.vexora.FakePortal"),
        QStringLiteral("Calls"));
    // A call error, a timeout or an empty reply gives an empty array, and so does a reply that is
    // not a JSON array.
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 10000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    return QJsonDocument::fromJson(reply.arguments().constFirst().toString().toUtf8()).array();
}

}  // namespace vexora::test
