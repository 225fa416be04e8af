#include "tests/installer/gui/AccountRun.h"

#include "tests/installer/worker/StubSystem.h"
#include "tests/support/PolkitFixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtDebug>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vexora::test {

namespace {

constexpr char kEnterprisePackage[] = "vexora-enterprise_1.5.15-1~kylinv10_amd64.deb";

bool succeeds(const QString& program, const QStringList& args) {
    const ProcessRun r = StubSystem::run(program, args);
    if (r.code != 0)
        qWarning() << program << args << r.err;
    return r.code == 0;
}

void removeAccount(const QString& name) {
    if (StubSystem::run(QStringLiteral("getent"), {QStringLiteral("passwd"), name}).code == 0)
        succeeds(QStringLiteral("userdel"), {name});
}

bool createAccount(const QString& name) {
    removeAccount(name);  // left over from an interrupted run
    return succeeds(QStringLiteral("useradd"),
                    {QStringLiteral("--no-create-home"), QStringLiteral("--home-dir"),
                     QStringLiteral("/nonexistent"), QStringLiteral("--shell"),
                     QStringLiteral("/bin/bash"), name});
}

bool flipByte(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadWrite))
        return false;
    const qint64 middle = f.size() / 2;
    char c = 0;
    return f.seek(middle) && f.getChar(&c) && f.seek(middle) && f.putChar(char(c ^ 0x01));
}

// The copies the account runs: readable by everyone, owned by root like a real bundle.
bool copyBundles(const QString& source, const QString& shared) {
    for (const char* name : {"bundle-good", "bundle-refused", "bundle-flipped"}) {
        if (!succeeds(QStringLiteral("cp"), {QStringLiteral("-a"), source, shared + "/" + name}))
            return false;
    }
    return flipByte(shared + "/bundle-flipped/payload/" + kEnterprisePackage) &&
           succeeds(QStringLiteral("chmod"),
                    {QStringLiteral("-R"), QStringLiteral("a+rX"), shared});
}

// Qt Test's "-o file,format" outputs are written by the account's run.
bool handOverOutputs(int argc, char** argv, const struct passwd* pw) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (qstrcmp(argv[i], "-o") != 0)
            continue;
        const QString file = QString::fromLocal8Bit(argv[i + 1]).section(QLatin1Char(','), 0, 0);
        if (file == QLatin1String("-"))
            continue;
        QFile f(file);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            ::chown(QFile::encodeName(file).constData(), pw->pw_uid, pw->pw_gid) != 0)
            return false;
    }
    return true;
}

QString shotsFolder(int argc, char** argv, const QString& shared) {
    for (int i = 1; i + 1 < argc; ++i) {
        const QString file = QString::fromLocal8Bit(argv[i + 1]).section(QLatin1Char(','), 0, 0);
        if (qstrcmp(argv[i], "-o") == 0 && file != QLatin1String("-"))
            return QFileInfo(file).absolutePath() + "/" + QFileInfo(file).completeBaseName() +
                   "-shots";
    }
    return shared + "/shots";
}

int runChild(int argc, char** argv, const struct passwd* pw, const QString& program,
             const QProcessEnvironment& env) {
    QStringList args{QStringLiteral("--reuid=%1").arg(pw->pw_uid),
                     QStringLiteral("--regid=%1").arg(pw->pw_gid), QStringLiteral("--clear-groups"),
                     QStringLiteral("--"), program};
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.setProcessEnvironment(env);
    // Its own process group, so that what it started (X server, window manager)
    // can be ended with it even when it dies before stopping them.
    child.setChildProcessModifier([] { ::setpgid(0, 0); });
    child.start(QStringLiteral("setpriv"), args);
    const bool started = child.waitForStarted();
    const qint64 group = child.processId();
    const bool finished = started && child.waitForFinished(-1);
    if (started)
        ::kill(-static_cast<pid_t>(group), SIGKILL);
    if (!finished || child.exitStatus() != QProcess::NormalExit)
        return 1;
    return child.exitCode();
}

}  // namespace

int runTestsAsAccount(int argc, char** argv, const AccountRunOptions& options) {
    QCoreApplication app(argc, argv);
    QTemporaryDir shared(QStringLiteral("/tmp/vexora-account-XXXXXX"));
    const QString program = shared.path() + QStringLiteral("/test-program");
    if (!shared.isValid() || !createAccount(options.account) ||
        !QFile::copy(QCoreApplication::applicationFilePath(), program)) {
        qCritical() << "cannot prepare the account run";
        return 1;
    }
    const struct passwd* pw = ::getpwnam(options.account.toLocal8Bit().constData());
    const QString shots = shotsFolder(argc, argv, shared.path());
    QDir(shots).removeRecursively();  // the last run's pictures
    QDir().mkpath(shots);
    const bool ready = pw != nullptr && handOverOutputs(argc, argv, pw) &&
                       ::chown(QFile::encodeName(shots).constData(), pw->pw_uid, pw->pw_gid) == 0 &&
                       succeeds(QStringLiteral("chmod"), {QStringLiteral("a+rx"), shared.path()}) &&
                       (options.bundle.isEmpty() || copyBundles(options.bundle, shared.path()));
    // The X servers that the account starts put their sockets here; made by root, as
    // X expects, when no X server has run on this machine yet.
    if (!QFileInfo::exists(QStringLiteral("/tmp/.X11-unix")) &&
        QDir().mkpath(QStringLiteral("/tmp/.X11-unix")))
        ::chmod("/tmp/.X11-unix", 01777);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // libxkbcommon-x11 hands strndup atom names that are not NUL-terminated, which
    // strict string checks report as an overflow inside the X platform plugin.
    env.insert(QStringLiteral("ASAN_OPTIONS"),
               env.value(QStringLiteral("ASAN_OPTIONS"))
                   .replace(QStringLiteral("strict_string_checks=1"),
                            QStringLiteral("strict_string_checks=0")));
    env.insert(QLatin1String(kAccountVar), options.account);
    env.insert(QLatin1String(kShotsVar), shots);
    PolkitFixture polkit;
    QString blocked;
    int code = 1;
    if (!ready) {
        qCritical() << "cannot prepare the account run";
    } else if (!options.bundle.isEmpty()) {
        const auto worker = [&](const char* bundle) {
            return shared.path() + "/" + bundle + "/bin/vexora-install-worker";
        };
        if (!polkit.start({{options.account, worker("bundle-good"), true},
                           {options.account, worker("bundle-flipped"), true},
                           {options.account, worker("bundle-refused"), false}})) {
            qCritical() << "polkit:" << polkit.error();
        } else {
            blocked = StubSystem::packagesBlockedReason();
            if (blocked.isEmpty())
                StubSystem::purgePackages();
            env.insert(QLatin1String(kSharedVar), shared.path());
            env.insert(QLatin1String(kBlockedVar), blocked);
            code = runChild(argc, argv, pw, program, env);
        }
    } else {
        code = runChild(argc, argv, pw, program, env);
    }
    polkit.stop();
    if (!options.bundle.isEmpty() && blocked.isEmpty())
        StubSystem::purgePackages();
    removeAccount(options.account);
    return code;
}

}  // namespace vexora::test
