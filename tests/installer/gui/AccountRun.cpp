#include "tests/installer/gui/AccountRun.h"

#include "tests/installer/worker/StubSystem.h"
#include "tests/support/PolkitFixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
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

// Where the account's run writes: a folder of its own inside the shared one, as
// the checkout (root's home, a mktemp -d folder) may be out of the account's reach.
// Qt Test's "-o file,format" outputs and the screenshots go there, and the root
// side copies them to where they were asked for once the run ends.
struct Outputs {
    QStringList args;                     // the test program's arguments, outputs redirected
    QList<QPair<QString, QString>> logs;  // written by the account, asked for by the caller
    QString shots;                        // the account's pictures
    QString shotsWanted;                  // where the caller looks for them
};

Outputs redirectOutputs(int argc, char** argv, const QString& own, const QString& shared) {
    Outputs o;
    o.shots = own + QStringLiteral("/shots");
    o.shotsWanted = shared + QStringLiteral("/shots");
    for (int i = 1; i < argc; ++i) {
        QString arg = QString::fromLocal8Bit(argv[i]);
        const QString file = arg.section(QLatin1Char(','), 0, 0);
        if (i > 1 && qstrcmp(argv[i - 1], "-o") == 0 && file != QLatin1String("-")) {
            const QFileInfo wanted(file);
            if (o.logs.isEmpty())
                o.shotsWanted = wanted.absolutePath() + "/" + wanted.completeBaseName() + "-shots";
            const QString written =
                own + QStringLiteral("/%1-%2").arg(o.logs.size()).arg(wanted.fileName());
            o.logs.append({written, wanted.absoluteFilePath()});
            arg.replace(0, file.size(), written);
        }
        o.args << arg;
    }
    return o;
}

bool copyOver(const QString& from, const QString& to) {
    QFile::remove(to);
    return QFile::copy(from, to);
}

// The account's logs and pictures to where the caller looks for them.
void bringBack(const Outputs& o) {
    for (const auto& [written, wanted] : o.logs) {
        if (!copyOver(written, wanted))
            qWarning() << "cannot copy the account's" << written << "to" << wanted;
    }
    QDir(o.shotsWanted).removeRecursively();  // the last run's pictures
    QDir().mkpath(o.shotsWanted);
    for (const QString& name : QDir(o.shots).entryList(QDir::Files))
        copyOver(o.shots + "/" + name, o.shotsWanted + "/" + name);
}

// The leak checker's suppressions may lie out of the account's reach too: a
// readable copy in the shared folder.
bool shareSuppressions(QProcessEnvironment& env, const QString& shared) {
    QString value = env.value(QStringLiteral("LSAN_OPTIONS"));
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("suppressions=([^:]+)")).match(value);
    if (!m.hasMatch())
        return true;
    const QString copy = shared + QStringLiteral("/lsan.supp");
    if (!QFile::copy(m.captured(1), copy) ||
        !QFile::setPermissions(copy, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther))
        return false;
    value.replace(m.capturedStart(1), m.capturedLength(1), copy);
    env.insert(QStringLiteral("LSAN_OPTIONS"), value);
    return true;
}

int runChild(const QStringList& testArgs, const struct passwd* pw, const QString& program,
             const QProcessEnvironment& env, const QString& workingDir) {
    const QStringList args =
        QStringList{QStringLiteral("--reuid=%1").arg(pw->pw_uid),
                    QStringLiteral("--regid=%1").arg(pw->pw_gid), QStringLiteral("--clear-groups"),
                    QStringLiteral("--"), program} +
        testArgs;
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.setProcessEnvironment(env);
    child.setWorkingDirectory(workingDir);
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
    const QString own = shared.path() + QStringLiteral("/account");
    const Outputs outputs = redirectOutputs(argc, argv, own, shared.path());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const bool ready = pw != nullptr && QDir().mkpath(outputs.shots) &&
                       succeeds(QStringLiteral("chown"),
                                {QStringLiteral("-R"),
                                 QStringLiteral("%1:%2").arg(pw->pw_uid).arg(pw->pw_gid), own}) &&
                       succeeds(QStringLiteral("chmod"), {QStringLiteral("a+rx"), shared.path()}) &&
                       shareSuppressions(env, shared.path()) &&
                       (options.bundle.isEmpty() || copyBundles(options.bundle, shared.path()));
    // The X servers that the account starts put their sockets here; made by root, as
    // X expects, when no X server has run on this machine yet.
    if (!QFileInfo::exists(QStringLiteral("/tmp/.X11-unix")) &&
        QDir().mkpath(QStringLiteral("/tmp/.X11-unix")))
        ::chmod("/tmp/.X11-unix", 01777);
    // libxkbcommon-x11 hands strndup atom names that are not NUL-terminated, which
    // strict string checks report as an overflow inside the X platform plugin.
    env.insert(QStringLiteral("ASAN_OPTIONS"),
               env.value(QStringLiteral("ASAN_OPTIONS"))
                   .replace(QStringLiteral("strict_string_checks=1"),
                            QStringLiteral("strict_string_checks=0")));
    env.insert(QLatin1String(kAccountVar), options.account);
    env.insert(QLatin1String(kShotsVar), outputs.shots);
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
            code = runChild(outputs.args, pw, program, env, own);
        }
    } else {
        code = runChild(outputs.args, pw, program, env, own);
    }
    if (ready)
        bringBack(outputs);
    polkit.stop();
    if (!options.bundle.isEmpty() && blocked.isEmpty())
        StubSystem::purgePackages();
    removeAccount(options.account);
    return code;
}

}  // namespace vexora::test
