#include "tests/fuzz/FuzzQt.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

namespace vexora::fuzz {

void startCoreApplication(char* program) {
    static int argc = 1;
    static char* argv[] = {program, nullptr};
    static QCoreApplication app(argc, argv);
}

const QString& scratchDir() {
    // In memory where possible: some targets write files on every run.
    static QTemporaryDir dir((QFileInfo(QStringLiteral("/dev/shm")).isWritable()
                                  ? QStringLiteral("/dev/shm")
                                  : QDir::tempPath()) +
                             QStringLiteral("/vexora-fuzz-XXXXXX"));
    static const QString path = [] {
        if (!dir.isValid()) {
            std::fprintf(stderr, "fuzz: no scratch folder: %s\n", qPrintable(dir.errorString()));
            std::exit(1);
        }
        for (const char* sub : {"home", "config", "runtime"})
            QDir(dir.path()).mkpath(QLatin1String(sub));
        qputenv("HOME", QFile::encodeName(dir.path() + QStringLiteral("/home")));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.path() + QStringLiteral("/config")));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(dir.path() + QStringLiteral("/runtime")));
        qunsetenv("XDG_DOWNLOAD_DIR");
        return dir.path();
    }();
    return path;
}

}  // namespace vexora::fuzz
