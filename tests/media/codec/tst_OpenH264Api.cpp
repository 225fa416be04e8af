// Run-time loading of the codec library: candidate order, trust checks and fall-through.
#include "media/codec/OpenH264Api.h"
#include "tests/support/TestMain.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vexora;

namespace {

// The system's OpenH264 file, as the dynamic linker finds it.
QString systemLibrary() {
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

bool copyWithMode(const QString& from, const QString& to, QFile::Permissions mode) {
    return QFile::copy(from, to) && QFile::setPermissions(to, mode);
}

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
    void nothingUsable();
    void factoriesNullWithoutLibrary();

private:
    QString systemLib_;
    QTemporaryDir dir_;
};

void TestOpenH264Api::initTestCase() {
    systemLib_ = systemLibrary();
    QVERIFY2(!systemLib_.isEmpty(), "libopenh264.so.7 must be installed (scripts/deps)");
    QVERIFY(dir_.isValid());
}

void TestOpenH264Api::candidateOrder() {
    QCOMPARE(OpenH264Api::candidates(QStringLiteral("/opt/x/bin")),
             QStringList({"/opt/x/bin/../lib/libopenh264.so.7", "/opt/x/bin/libopenh264.so.7",
                          "libopenh264.so.7", "/opt/x/bin/libopenh264.so", "libopenh264.so"}));
}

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
    const QString path = dir_.filePath(QStringLiteral("mode-%1.so").arg(mode, 0, 8));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.close();
    QVERIFY(::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0);
    QCOMPARE(OpenH264Api::isTrustedFile(path), trusted);
    QVERIFY(!OpenH264Api::isTrustedFile(dir_.filePath(QStringLiteral("missing.so"))));
    QVERIFY(!OpenH264Api::isTrustedFile(dir_.path()));  // not a regular file
}

void TestOpenH264Api::trustOwner() {
    if (::geteuid() != 0)
        QSKIP("giving a file to another user needs root (CI runs as root)");
    const QString path = dir_.filePath(QStringLiteral("foreign.so"));
    QVERIFY(copyWithMode(systemLib_, path, kPrivate));
    QVERIFY(OpenH264Api::isTrustedFile(path));
    QVERIFY(::chown(QFile::encodeName(path).constData(), 65534, 65534) == 0);  // nobody
    QVERIFY(!OpenH264Api::isTrustedFile(path));
}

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
    QCOMPARE(api.createDecoder(&d), 0L);
    QVERIFY(d);
    api.destroyDecoder(d);
}

void TestOpenH264Api::bareNameFromSystem() {
    OpenH264Api api;
    QVERIFY(api.loadFirst({QStringLiteral("libopenh264.so.7")}));
    QVERIFY(api.available);
}

void TestOpenH264Api::nothingUsable() {
    const QString unsafe = dir_.filePath(QStringLiteral("only-unsafe.so"));
    QVERIFY(copyWithMode(systemLib_, unsafe, kPrivate | QFile::WriteGroup));
    OpenH264Api api;
    QVERIFY(!api.loadFirst({unsafe, QString::fromUtf8(qgetenv("VEXORA_PARTIAL_OPENH264")),
                            QStringLiteral("libvexora-no-such-codec.so")}));
    QVERIFY(!api.available);
    QVERIFY(!api.createEncoder && !api.destroyDecoder);
}

// The real factories in a process whose view of the system's codec library is an
// empty file (a private mount namespace), next to a run that sees it.
void TestOpenH264Api::factoriesNullWithoutLibrary() {
    const QString probe = QString::fromUtf8(qgetenv("VEXORA_CODEC_PROBE"));
    QVERIFY(QFile::exists(probe));
    QProcess seen;
    seen.start(probe, {});
    QVERIFY(seen.waitForFinished(60000));
    QCOMPARE(seen.readAllStandardOutput(),
             QByteArray("encoder=ok decoder=ok\nencoder=ok decoder=ok\n"));

    QStringList args{QStringLiteral("--mount")};
    if (::geteuid() != 0)
        args.prepend(QStringLiteral("--map-root-user"));
    args << QStringLiteral("sh") << QStringLiteral("-c")
         << QStringLiteral("mount --bind /dev/null \"$1\" && exec \"$2\"") << QStringLiteral("sh")
         << systemLib_ << probe;
    QProcess hidden;
    hidden.start(QStringLiteral("unshare"), args);
    QVERIFY(hidden.waitForFinished(60000));
    if (hidden.exitCode() != 0 && hidden.readAllStandardOutput().isEmpty())
        QSKIP(qPrintable(QStringLiteral("no private mount namespace here: ") +
                         QString::fromLocal8Bit(hidden.readAllStandardError())));
    QCOMPARE(hidden.readAllStandardOutput(),
             QByteArray("encoder=null decoder=null\nencoder=null decoder=null\n"));
}

VEXORA_TEST_MAIN(TestOpenH264Api)
#include "tst_OpenH264Api.moc"
