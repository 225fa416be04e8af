// Run-time loading of the codec library: candidate order, trust checks and fall-through.
#include "media/codec/OpenH264Api.h"
#include "tests/support/TestMain.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vexora;

namespace {

// The system's OpenH264 file, as the dynamic linker finds it.
QString systemLibrary() {
    // The path is canonical, so it compares equal to a loaded file name that reaches the same file
    // through a symlink.
    void* h = ::dlopen("libopenh264.so.7", RTLD_NOW | RTLD_LOCAL);
    if (!h)
        return {};
    Dl_info info{};
    const bool ok = ::dladdr(::dlsym(h, "WelsCreateDecoder"), &info) != 0 && info.dli_fname;
    const QString path =
        ok ? QFileInfo(QFile::decodeName(info.dli_fname)).canonicalFilePath() : QString();
    ::dlclose(h);
    return path;
}

// QFile::copy does not overwrite an existing file, and dir_ lasts for the whole test case, so each
// test copies to names of its own.
bool copyWithMode(const QString& from, const QString& to, QFile::Permissions mode) {
    return QFile::copy(from, to) && QFile::setPermissions(to, mode);
}

// Mode 0744: only the owner may write, which matches the shape the trust rows accept.
const QFile::Permissions kPrivate =
    QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ReadOther;

}  // namespace

class TestOpenH264Api : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void candidateOrder();
    void trust_data();
    void trust();
    void trustOwner();
    void skipsToNextCandidate();
    void bareNameFromSystem();
    void bareNameCheckedBeforeLoading_data();
    void bareNameCheckedBeforeLoading();
    void nothingUsable();
    void factoriesNullWithoutLibrary();

private:
    QString systemLib_;
    // Shared by all tests of this object and removed when the object is destroyed.
    QTemporaryDir dir_;
};

void TestOpenH264Api::initTestCase() {
    systemLib_ = systemLibrary();
    QVERIFY2(!systemLib_.isEmpty(), "libopenh264.so.7 must be installed (scripts/deps)");
    QVERIFY(dir_.isValid());
}

void TestOpenH264Api::candidateOrder() {
    // Versioned names come before unversioned ones; for each, the application's own directories
    // come before the bare name that goes through the search path. The "../lib" part is kept as
    // written, not normalised.
    QCOMPARE(OpenH264Api::candidates(QStringLiteral("/opt/x/bin")),
             QStringList({"/opt/x/bin/../lib/libopenh264.so.7", "/opt/x/bin/libopenh264.so.7",
                          "libopenh264.so.7", "/opt/x/bin/libopenh264.so", "libopenh264.so"}));
}

// Execute bits make no difference; any write bit for group or others makes the file untrusted.
void TestOpenH264Api::trust_data() {
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("trusted");
    QTest::newRow("0644") << 0644 << true;
    QTest::newRow("0755") << 0755 << true;
    QTest::newRow("group-writable 0664") << 0664 << false;
    QTest::newRow("world-writable 0646") << 0646 << false;
}

void TestOpenH264Api::trust() {
    QFETCH(int, mode);
    QFETCH(bool, trusted);
    // Base 8 names each file after its octal mode, so 0664 gives "mode-664.so".
    const QString path = dir_.filePath(QStringLiteral("mode-%1.so").arg(mode, 0, 8));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.close();
    // chmod sets the exact mode, free of the umask that applied when open() created the file.
    QVERIFY(::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0);
    QCOMPARE(OpenH264Api::isTrustedFile(path), trusted);
    // A missing path and a directory are both untrusted, whatever their mode.
    QVERIFY(!OpenH264Api::isTrustedFile(dir_.filePath(QStringLiteral("missing.so"))));
    QVERIFY(!OpenH264Api::isTrustedFile(dir_.path()));  // not a regular file
}

// The same copy with the same bits is trusted before the chown and untrusted after, so the owner
// alone changes the result.
void TestOpenH264Api::trustOwner() {
    if (::geteuid() != 0)
        QSKIP("giving a file to another user needs root (CI runs as root)");
    const QString path = dir_.filePath(QStringLiteral("foreign.so"));
    QVERIFY(copyWithMode(systemLib_, path, kPrivate));
    QVERIFY(OpenH264Api::isTrustedFile(path));
    QVERIFY(::chown(QFile::encodeName(path).constData(), 65534, 65534) == 0);  // nobody
    QVERIFY(!OpenH264Api::isTrustedFile(path));
}

// The candidates fail in different ways: the first does not exist, the second is the file named by
// VEXORA_PARTIAL_OPENH264, and the third (mode 0746) is writable by others. Only the last may be
// loaded.
void TestOpenH264Api::skipsToNextCandidate() {
    const QString partial = QString::fromUtf8(qgetenv("VEXORA_PARTIAL_OPENH264"));
    QVERIFY(QFile::exists(partial));
    const QString unsafe = dir_.filePath(QStringLiteral("unsafe/libopenh264.so.7"));
    const QString good = dir_.filePath(QStringLiteral("good/libopenh264.so.7"));
    QVERIFY(QDir(dir_.path()).mkpath(QStringLiteral("unsafe")));
    QVERIFY(QDir(dir_.path()).mkpath(QStringLiteral("good")));
    QVERIFY(copyWithMode(systemLib_, unsafe, kPrivate | QFile::WriteOther));
    QVERIFY(copyWithMode(systemLib_, good, kPrivate));

    OpenH264Api api;
    QVERIFY(api.loadFirst({dir_.filePath(QStringLiteral("absent.so")), partial, unsafe, good}));
    QVERIFY(api.available);
    QCOMPARE(QFileInfo(api.library.fileName()).canonicalFilePath(),
             QFileInfo(good).canonicalFilePath());
    QVERIFY(api.createEncoder && api.destroyEncoder && api.createDecoder && api.destroyDecoder);
    ISVCDecoder* d = nullptr;
    // A return of 0 with a non-null decoder shows that the resolved entry points work; the decoder
    // is destroyed again at once.
    QCOMPARE(api.createDecoder(&d), 0L);
    QVERIFY(d);
    api.destroyDecoder(d);
}

void TestOpenH264Api::bareNameFromSystem() {
    OpenH264Api api;
    // The bare versioned name is resolved through the process's own search path.
    QVERIFY(api.loadFirst({QStringLiteral("libopenh264.so.7")}));
    QVERIFY(api.available);
}

// A bare name that LD_LIBRARY_PATH leads to an unsafe file: the file is checked before
// it is loaded, so its code never runs (its constructor would write the marker), and
// the name is skipped even when a safe copy lies further along the path. A safe file is
// loaded by its absolute path. The dynamic linker reads LD_LIBRARY_PATH at start-up
// only, hence a probe process.
void TestOpenH264Api::bareNameCheckedBeforeLoading_data() {
    QTest::addColumn<QList<int>>("modes");   // one copy per library-path directory
    QTest::addColumn<bool>("foreignOwner");  // the first copy belongs to "nobody"
    QTest::addColumn<int>("loaded");         // the copy that gets loaded, -1 none
    QTest::newRow("safe copy loaded by its path") << QList<int>{0644} << false << 0;
    QTest::newRow("group-writable copy never runs") << QList<int>{0664} << false << -1;
    QTest::newRow("world-writable copy never runs") << QList<int>{0646} << false << -1;
    QTest::newRow("unsafe copy first, safe copy behind it")
        << QList<int>{0646, 0644} << false << -1;
    QTest::newRow("safe copy first, unsafe copy behind it") << QList<int>{0644, 0646} << false << 0;
    QTest::newRow("copy of another user never runs") << QList<int>{0644} << true << -1;
}

// The copies are the marker library from VEXORA_MARKER_OPENH264 under the codec's versioned name;
// the probe program from VEXORA_OPENH264_LOAD_PROBE loads the codec and prints what it got.
void TestOpenH264Api::bareNameCheckedBeforeLoading() {
    QFETCH(QList<int>, modes);
    QFETCH(bool, foreignOwner);
    QFETCH(int, loaded);
    if (foreignOwner && ::geteuid() != 0)
        QSKIP("giving a file to another user needs root (CI runs as root)");
    const QString marker = QString::fromUtf8(qgetenv("VEXORA_MARKER_OPENH264"));
    const QString probe = QString::fromUtf8(qgetenv("VEXORA_OPENH264_LOAD_PROBE"));
    QVERIFY(QFile::exists(marker) && QFile::exists(probe));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The canonical root keeps the expected strings identical to the paths the probe reports,
    // which the comparisons below need exactly.
    const QString root = QFileInfo(dir.path()).canonicalFilePath();
    QStringList copies;
    for (int i = 0; i < modes.size(); ++i) {
        QVERIFY(QDir(root).mkdir(QString::number(i)));
        const QString copy = root + QStringLiteral("/%1/libopenh264.so.7").arg(i);
        QVERIFY(QFile::copy(marker, copy));
        QVERIFY(::chmod(QFile::encodeName(copy).constData(), mode_t(modes.at(i))) == 0);
        copies << copy;
    }
    if (foreignOwner)
        QVERIFY(::chown(QFile::encodeName(copies.first()).constData(), 65534, 65534) == 0);

    const QString markFile = root + QStringLiteral("/ran.txt");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The library path always has two entries: the first copy's directory, then the last copy's
    // directory or, with one copy, the root, which holds no library. One copy gives
    // "<root>/0:<root>".
    env.insert(QStringLiteral("LD_LIBRARY_PATH"),
               (QStringList() << QFileInfo(copies.first()).path()
                              << (copies.size() > 1 ? QFileInfo(copies.last()).path() : root))
                   .join(QLatin1Char(':')));
    // The marker library writes its own path and a newline to this file when its code runs.
    env.insert(QStringLiteral("VEXORA_OPENH264_MARKER"), markFile);
    QProcess run;
    run.setProcessEnvironment(env);
    run.start(probe, {});
    QVERIFY(run.waitForFinished(60000));
    QCOMPARE(run.exitCode(), 0);
    const QStringList out =
        QString::fromLocal8Bit(run.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    QFile ran(markFile);
    const QString ranText =
        ran.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(ran.readAll()) : QString();
    // Every row expects available=1: even when no copy is allowed, the probe still ends up with a
    // library.
    QVERIFY2(out.contains(QStringLiteral("available=1")), qPrintable(out.join('\n')));
    if (loaded >= 0) {
        // The marker file must hold exactly the loaded copy's path once, so no other copy ran.
        // Both the path the loader used and the file the process mapped must be that copy's
        // absolute path.
        QCOMPARE(ranText, copies.at(loaded) + QLatin1Char('\n'));
        QVERIFY2(out.contains(QStringLiteral("file=") + copies.at(loaded)),
                 qPrintable(out.join('\n')));
        QVERIFY2(out.contains(QStringLiteral("mapped=") + copies.at(loaded)),
                 qPrintable(out.join('\n')));
        return;
    }
    // No copy's code ran, and no output line names anything under the root.
    QCOMPARE(ranText, QString());
    for (const QString& line : out)
        QVERIFY2(!line.contains(root), qPrintable(line));
    // The process still gets the system's library, through the unversioned name.
    const QString file = out.filter(QRegularExpression(QStringLiteral("^file="))).value(0).mid(5);
    QVERIFY2(QFileInfo(file).isAbsolute(), qPrintable(file));
    QCOMPARE(QFileInfo(file).canonicalFilePath(), systemLib_);
}

void TestOpenH264Api::nothingUsable() {
    const QString unsafe = dir_.filePath(QStringLiteral("only-unsafe.so"));
    QVERIFY(copyWithMode(systemLib_, unsafe, kPrivate | QFile::WriteGroup));
    OpenH264Api api;
    // Candidates: a group-writable copy, the file from VEXORA_PARTIAL_OPENH264, and a name no file
    // carries; loadFirst must fail and leave the checked function pointers null.
    QVERIFY(!api.loadFirst({unsafe, QString::fromUtf8(qgetenv("VEXORA_PARTIAL_OPENH264")),
                            QStringLiteral("libvexora-no-such-codec.so")}));
    QVERIFY(!api.available);
    QVERIFY(!api.createEncoder && !api.destroyDecoder);
}

// The real factories in a process whose view of the system's codec library is an
// empty file (a private mount namespace), next to a run that sees it.
void TestOpenH264Api::factoriesNullWithoutLibrary() {
    // The probe prints two lines, one for each round of factory calls; the first run sees the real
    // library and expects "ok" throughout.
    const QString probe = QString::fromUtf8(qgetenv("VEXORA_CODEC_PROBE"));
    QVERIFY(QFile::exists(probe));
    QProcess seen;
    seen.start(probe, {});
    QVERIFY(seen.waitForFinished(60000));
    QCOMPARE(seen.readAllStandardOutput(),
             QByteArray("encoder=ok decoder=ok\nencoder=ok decoder=ok\n"));

    // unshare gives the shell a mount namespace of its own; when not running as root,
    // --map-root-user also maps the user to root so that mount is allowed there.
    QStringList args{QStringLiteral("--mount")};
    if (::geteuid() != 0)
        args.prepend(QStringLiteral("--map-root-user"));
    // In the sh -c script $0 is "sh", $1 the library path and $2 the probe; /dev/null is
    // bind-mounted over the library only inside that namespace before the probe replaces the
    // shell.
    args << QStringLiteral("sh") << QStringLiteral("-c")
         << QStringLiteral("mount --bind /dev/null \"$1\" && exec \"$2\"") << QStringLiteral("sh")
         << systemLib_ << probe;
    QProcess hidden;
    hidden.start(QStringLiteral("unshare"), args);
    QVERIFY(hidden.waitForFinished(60000));
    // A non-zero exit with no output means unshare or mount failed before the probe ran; the test
    // is then skipped with unshare's error text.
    if (hidden.exitCode() != 0 && hidden.readAllStandardOutput().isEmpty())
        QSKIP(qPrintable(QStringLiteral("no private mount namespace here: ") +
                         QString::fromLocal8Bit(hidden.readAllStandardError())));
    QCOMPARE(hidden.readAllStandardOutput(),
             QByteArray("encoder=null decoder=null\nencoder=null decoder=null\n"));
}

VEXORA_TEST_MAIN(TestOpenH264Api)
#include "tst_OpenH264Api.moc"
