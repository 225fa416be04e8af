// Loads the codec library the way the programs do and reports what it got: whether the
// API is available, the file name it was loaded by, and every mapped file whose name
// holds "openh264". Run with a chosen LD_LIBRARY_PATH, which the dynamic linker only
// reads at process start.
#include "media/codec/OpenH264Api.h"

#include <QCoreApplication>
#include <QFile>
#include <QSet>

#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const vexora::OpenH264Api& api = vexora::openH264();
    std::printf("available=%d\nfile=%s\n", api.available ? 1 : 0,
                QFile::encodeName(api.library.fileName()).constData());
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return 1;
    QSet<QByteArray> seen;
    for (const QByteArray& line : maps.readAll().split('\n')) {
        const int slash = line.indexOf('/');
        const QByteArray path = slash >= 0 ? line.mid(slash) : QByteArray();
        if (path.contains("openh264") && !seen.contains(path)) {
            seen.insert(path);
            std::printf("mapped=%s\n", path.constData());
        }
    }
    return 0;
}
