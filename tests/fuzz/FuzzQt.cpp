#include "tests/fuzz/FuzzQt.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

namespace vexora::fuzz {

void startCoreApplication(char* program) {
    // PCRE2's JIT puts each compiled pattern at a new address, so the sanitizer
    // stores a new stack for every allocation below it: memory grows without
    // bound and the rate falls.
    qputenv("QT_ENABLE_REGEXP_JIT", "0");
    static int argc = 1;
    static char* argv[] = {program, nullptr};
    static QCoreApplication app(argc, argv);
}

const QString& scratchDir() {
    static QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/vexora-fuzz-XXXXXX"));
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
