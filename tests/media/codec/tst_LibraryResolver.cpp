// The look-up of bare library names in the dynamic linker's order, on real files: ELF
// objects copied from the system's codec library (some patched to another class or
// machine), a linker cache written in the linker's format, and the machine's own cache.
#include "media/codec/LibraryResolver.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QFile>
#include <QtTest>

#include <dlfcn.h>
#include <elf.h>

#include <cstdint>
#include <cstring>

using namespace vexora;

namespace {

// Every fixture file is written under this one name, and resolve() is asked for it in the
// search-order and cache tests.
constexpr char kName[] = "libvx-test.so.1";

// What a directory holds under kName.
enum Kind { Absent, Same, OtherMachine, OtherClass, NotElf };

// One cache entry: the file it names, and its hardware-capability bits.
struct CacheEntry {
    // The bare name an entry answers for; cacheBytes writes it as the entry's first string.
    QString key;
    QString path;
    // Written to bytes 16-23 of the entry; the searchOrder row with 1 << 62 expects the resolver
    // to pass over an entry whose value is non-zero.
    std::uint64_t hwcap = 0;
};

// Lets the real dynamic linker load the library and asks dladdr which file holds
// WelsCreateDecoder; empty when the load or the look-up fails. The name is copied into a QString
// before dlclose, since dli_fname belongs to the loaded object, and it is canonical, so files
// reached through symlinks compare equal.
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

// Copies the value's bytes in host order; the caller must keep offset + sizeof(T) within data.
template <typename T>
void put(QByteArray& data, int offset, T value) {
    std::memcpy(data.data() + offset, &value, sizeof value);
}

// A cache in the linker's current format: header, 24-byte entries, then the strings,
// whose offsets count from the start of the file.
QByteArray cacheBytes(const QList<CacheEntry>& entries) {
    // Bytes 0-19 hold the magic, 20 the entry count, 24 the length of the string area and 28 the
    // flag byte; everything else in the header stays zero.
    const int header = 48;
    const int entrySize = 24;
    // Only the header and entries live in data; the strings collect apart and are appended at the
    // end. Because offsets count from the file start, each offset is data.size() plus the strings
    // collected so far. For one entry data is 72 bytes, so the key sits at 72 and, with
    // "libvx-test.so.1" plus its NUL taking 16 bytes, the path sits at 88.
    QByteArray data(header + entrySize * entries.size(), '\0');
    std::memcpy(data.data(), "glibc-ld.so.cache1.1", 20);
    put<std::uint32_t>(data, 20, entries.size());
    data[28] = 2;  // little-endian, as ldconfig writes it on this machine
    QByteArray strings;
    for (int i = 0; i < entries.size(); ++i) {
        const int entry = header + i * entrySize;
        // Every entry gets the same flags value; the tests vary only names and hwcap.
        put<std::int32_t>(data, entry, 0x0303);
        put<std::uint32_t>(data, entry + 4, data.size() + strings.size());
        strings += QFile::encodeName(entries.at(i).key) + '\0';
        put<std::uint32_t>(data, entry + 8, data.size() + strings.size());
        strings += QFile::encodeName(entries.at(i).path) + '\0';
        // Bytes 12-15 of each entry are left zero.
        put<std::uint64_t>(data, entry + 16, entries.at(i).hwcap);
    }
    // The length of the string area is known only once every entry has been written.
    put<std::uint32_t>(data, 24, strings.size());
    return data + strings;
}

}  // namespace

// Needed so QList<Kind> can serve as a QTest data column and be read back with QFETCH.
Q_DECLARE_METATYPE(QList<Kind>)

class TestLibraryResolver : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void splitLibraryPath_data();
    void splitLibraryPath();
    void searchOrder_data();
    void searchOrder();
    void unusableCache_data();
    void unusableCache();
    void systemCacheFindsWhatTheLinkerLoads();
    void pathsAreNotResolved();

private:
    // A directory "<root>/<index>" holding kName of `kind`.
    QString makeDir(const QString& root, int index, Kind kind);

    // Up to the first 4096 bytes of the system's OpenH264 file; makeDir writes it unchanged or
    // patched.
    QByteArray elf_;
};

void TestLibraryResolver::initTestCase() {
    QFile lib(systemLibrary());
    QVERIFY2(lib.open(QIODevice::ReadOnly), "libopenh264.so.7 must be installed (scripts/deps)");
    elf_ = lib.read(4096);
    // Checking the ELF magic here ensures the patches in makeDir act on a real ELF header.
    QCOMPARE(elf_.left(4), QByteArray(ELFMAG));
}

// Absent makes only the directory, so the indexes still line up with the list of kinds.
// offsetof(Elf64_Ehdr, e_machine) is 18, the same in a 32-bit header, since only e_ident and
// e_type come before it.
QString TestLibraryResolver::makeDir(const QString& root, int index, Kind kind) {
    const QString dir = root + QLatin1Char('/') + QString::number(index);
    QDir().mkpath(dir);
    QByteArray bytes = elf_;
    if (kind == OtherMachine) {
        std::uint16_t machine = 0;
        std::memcpy(&machine, bytes.constData() + offsetof(Elf64_Ehdr, e_machine), 2);
        // Any machine other than AArch64 becomes AArch64, and AArch64 becomes x86-64, so the copy
        // differs from the system's file on either kind of host.
        machine = machine == EM_AARCH64 ? EM_X86_64 : EM_AARCH64;
        std::memcpy(bytes.data() + offsetof(Elf64_Ehdr, e_machine), &machine, 2);
    } else if (kind == OtherClass) {
        bytes[EI_CLASS] = bytes.at(EI_CLASS) == ELFCLASS64 ? ELFCLASS32 : ELFCLASS64;
    } else if (kind == NotElf) {
        bytes = "not a library\n";
    }
    if (kind != Absent) {
        QFile f(dir + QLatin1Char('/') + QLatin1String(kName));
        if (f.open(QIODevice::WriteOnly))
            f.write(bytes);
    }
    return dir;
}

void TestLibraryResolver::splitLibraryPath_data() {
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QStringList>("dirs");
    QTest::newRow("unset or empty") << QByteArray() << QStringList();
    QTest::newRow("colons") << QByteArray("/a:/b") << QStringList{"/a", "/b"};
    QTest::newRow("semicolons") << QByteArray("/a;/b:/c") << QStringList{"/a", "/b", "/c"};
    // ":/a::" splits into four fields: empty, "/a", empty, empty; each empty field, the trailing
    // ones too, becomes ".".
    QTest::newRow("empty entries are the working directory")
        << QByteArray(":/a::") << QStringList{".", "/a", ".", "."};
    QTest::newRow("relative entry kept") << QByteArray("lib") << QStringList{"lib"};
    // A field containing '$' is dropped whole: "$ORIGIN/lib" and "${LIB}/x" go and only "/a"
    // stays.
    QTest::newRow("dollar tokens left out")
        << QByteArray("$ORIGIN/lib:/a:${LIB}/x") << QStringList{"/a"};
}

void TestLibraryResolver::splitLibraryPath() {
    QFETCH(QByteArray, value);
    QFETCH(QStringList, dirs);
    // The lists are compared exactly, so order and repeated entries both count.
    QCOMPARE(LibraryResolver::splitLibraryPath(value), dirs);
}

// Directories 0-2 form LD_LIBRARY_PATH, 3-4 are named by cache entries (in this order),
// 5-6 are the system directories; the expected index is the directory whose file is
// found, -1 for none.
void TestLibraryResolver::searchOrder_data() {
    QTest::addColumn<QList<Kind>>("kinds");
    QTest::addColumn<QList<quint64>>("hwcaps");  // of the two cache entries
    QTest::addColumn<int>("found");
    const QList<quint64> plain{0, 0};
    const Kind A = Absent;
    QTest::newRow("first library-path directory that holds it")
        << QList<Kind>{A, Same, Same, Same, A, Same, A} << plain << 1;
    QTest::newRow("another machine is passed over")
        << QList<Kind>{OtherMachine, Same, A, A, A, A, A} << plain << 1;
    QTest::newRow("another ELF class is passed over")
        << QList<Kind>{OtherClass, A, Same, A, A, A, A} << plain << 2;
    // Directory 0's file is the expected result although directory 1 holds a usable copy: a file
    // that is not an ELF object stops the search instead of being passed over.
    QTest::newRow("a file that is no ELF object ends the search")
        << QList<Kind>{NotElf, Same, A, A, A, A, A} << plain << 0;
    // Directories 3 and 5 both hold the file; 3 wins because the cache is read before the system
    // directories.
    QTest::newRow("cache after the library path")
        << QList<Kind>{A, A, A, Same, A, Same, A} << plain << 3;
    QTest::newRow("cache entry of another machine passed over")
        << QList<Kind>{A, A, A, OtherMachine, Same, Same, A} << plain << 4;
    // Directory 3 is empty while its cache entry still names a file there, so the next entry,
    // directory 4, is used.
    QTest::newRow("cache entry with a missing file passed over")
        << QList<Kind>{A, A, A, A, Same, Same, A} << plain << 4;
    // The entry for directory 3 carries bit 62, so it is passed over for directory 4; directory 5
    // is empty, so only the second cache entry can give index 4.
    QTest::newRow("hardware-capability cache entry left to the linker")
        << QList<Kind>{A, A, A, Same, Same, A, A} << QList<quint64>{1ull << 62, 0} << 4;
    QTest::newRow("system directories last") << QList<Kind>{A, A, A, A, A, A, Same} << plain << 6;
    QTest::newRow("another ELF class in a system directory passed over")
        << QList<Kind>{A, A, A, A, A, OtherClass, Same} << plain << 6;
    // -1 stands for the empty string: the only files are directory 1's (another machine) and
    // directory 4's (another class).
    QTest::newRow("nowhere") << QList<Kind>{A, OtherMachine, A, A, OtherClass, A, A} << plain << -1;
}

// Of the four cache entries, only the two whose key is kName, naming directories 3 and 4 in that
// order, may match; the other two point at copies of kName in directories 5 and 6 under other
// keys.
void TestLibraryResolver::searchOrder() {
    QFETCH(QList<Kind>, kinds);
    QFETCH(QList<quint64>, hwcaps);
    QFETCH(int, found);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    QStringList dirs;
    for (int i = 0; i < kinds.size(); ++i)
        dirs << makeDir(tmp.path(), i, kinds.at(i));
    const QString name = QLatin1String(kName);
    const QString cache = tmp.filePath(QStringLiteral("ld.so.cache"));
    QFile f(cache);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(cacheBytes({{QStringLiteral("libother.so.1"), dirs.at(5) + "/" + name, 0},
                        {name, dirs.at(3) + "/" + name, hwcaps.at(0)},
                        {name, dirs.at(4) + "/" + name, hwcaps.at(1)},
                        {QStringLiteral("libzzz.so.1"), dirs.at(6) + "/" + name, 0}}));
    f.close();

    // dirs.mid(0, 3) is the library path 0-2 and dirs.mid(5, 2) the system directories 5-6;
    // directories 3 and 4 are reachable only through the cache.
    const LibraryResolver resolver({dirs.mid(0, 3), cache, dirs.mid(5, 2)});
    QCOMPARE(resolver.resolve(name),
             found < 0 ? QString() : dirs.at(found) + QLatin1Char('/') + name);
}

void TestLibraryResolver::unusableCache_data() {
    QTest::addColumn<QByteArray>("bytes");
    // The good cache is 97 bytes: a 48-byte header, one 24-byte entry, "libvx-test.so.1" with its
    // NUL (16) and "/nowhere" with its NUL (9).
    const QByteArray good = cacheBytes({{QLatin1String(kName), QStringLiteral("/nowhere"), 0}});
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("garbage") << QByteArray(4096, 'x');
    // 30 bytes end inside the 48-byte header; 60 bytes keep the header but only 12 of the entry's
    // 24 bytes.
    QTest::newRow("header cut short") << good.left(30);
    QTest::newRow("entries cut short") << good.left(60);
    QByteArray huge = good;
    // With this count the entries would need far more than the file holds, and 24 times the count
    // does not fit in 32 bits.
    put<std::uint32_t>(huge, 20, 0xFFFFFFFFu);
    QTest::newRow("count beyond the file") << huge;
    QByteArray wild = good;
    // Offset 52 is the first entry's key offset, pointed far past the end of the 97-byte file.
    put<std::uint32_t>(wild, 48 + 4, 0x7FFFFFF0u);
    QTest::newRow("string offset beyond the file") << wild;
}

// A cache that cannot be read is no cache: the system directories still count.
void TestLibraryResolver::unusableCache() {
    QFETCH(QByteArray, bytes);
    QTemporaryDir tmp;
    const QString system = makeDir(tmp.path(), 0, Same);
    const QString cache = tmp.filePath(QStringLiteral("ld.so.cache"));
    QFile f(cache);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    f.close();
    // With an empty library path, the only way to the expected file is to ignore the cache and go
    // on to the system directory.
    const LibraryResolver resolver({{}, cache, {system}});
    QCOMPARE(resolver.resolve(QLatin1String(kName)), system + QLatin1Char('/') + kName);
}

// Without LD_LIBRARY_PATH, the machine's own cache and directories lead to the very
// file that the dynamic linker maps for the name.
void TestLibraryResolver::systemCacheFindsWhatTheLinkerLoads() {
    // processSearchPath() reads the current process's settings; its cache must be the machine's
    // own file.
    LibraryResolver::SearchPath path = LibraryResolver::processSearchPath();
    QCOMPARE(path.cacheFile, QStringLiteral("/etc/ld.so.cache"));
    // Clearing libraryPath leaves only the cache and the system directories.
    path.libraryPath.clear();
    const QString viaCache = LibraryResolver(path).resolve(QStringLiteral("libopenh264.so.7"));
    // Cache entries name absolute paths; the canonical form is compared because the entry may name
    // a symlink.
    QVERIFY(QFileInfo(viaCache).isAbsolute());
    QCOMPARE(QFileInfo(viaCache).canonicalFilePath(), systemLibrary());

    // A second pass without the cache: the system directories alone must reach the same file.
    path.cacheFile.clear();
    const QString viaDirs = LibraryResolver(path).resolve(QStringLiteral("libopenh264.so.7"));
    QCOMPARE(QFileInfo(viaDirs).canonicalFilePath(), systemLibrary());
}

// An empty name, a name containing '/' and an unknown name all give the empty string; a name with
// a slash is not searched for.
void TestLibraryResolver::pathsAreNotResolved() {
    const LibraryResolver resolver(LibraryResolver::processSearchPath());
    QCOMPARE(resolver.resolve(QString()), QString());
    QCOMPARE(resolver.resolve(QStringLiteral("x86_64-linux-gnu/libopenh264.so.7")), QString());
    QCOMPARE(resolver.resolve(QStringLiteral("libvexora-no-such-library.so.1")), QString());
}

VEXORA_TEST_MAIN(TestLibraryResolver)
#include "tst_LibraryResolver.moc"
