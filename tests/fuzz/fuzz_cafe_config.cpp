// "cafe.json" as a deployment ships it: read through every function that
// consults it. The file lies beside a pretend AppImage in the scratch folder,
// the first place searched.
#include "core/CafeConfig.h"
#include "tests/fuzz/FuzzCheck.h"
#include "tests/fuzz/FuzzQt.h"

#include <QDir>
#include <QFile>

using namespace vexora;

namespace {

QString configFile() {
    return fuzz::scratchDir() + QStringLiteral("/cafe.json");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** argv) {
    fuzz::startCoreApplication((*argv)[0]);
    qputenv("APPIMAGE", QFile::encodeName(fuzz::scratchDir() + QStringLiteral("/netbar.AppImage")));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    {
        QFile f(configFile());
        fuzz::check(f.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
                        f.write(reinterpret_cast<const char*>(data), qint64(size)) == qint64(size),
                    "the scratch cafe.json can be written");
    }
    // Later candidates (the system's file) may exist too: the first one decides.
    const QJsonObject own = readJsonObject(configFile());
    QString found;
    const QJsonObject o = loadCafeConfig(&found);
    fuzz::check(own.isEmpty() || (o == own && found == configFile()),
                "the first file with an object decides");
    fuzz::check(!apiBaseUrl().isEmpty() && !signalUrl(QString()).isEmpty(),
                "there is always a server address");
    QString source;
    cafeToken(&source);
    const QString ca = caFile();
    fuzz::check(ca.isEmpty() || QDir::isAbsolutePath(ca), "ca_file resolves to an absolute path");
    return 0;
}
