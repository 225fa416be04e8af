// Prints the installer's configuration for the bundle named by argv[1] as JSON, so
// that a test can see what each account would be offered.
#include "installer/gui/SetupConfiguration.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2)
        return 2;
    const vexora::SetupConfiguration c =
        vexora::desktopConfiguration(QString::fromLocal8Bit(argv[1]));
    const QJsonObject o{{"root", c.root},
                        {"pkexec", c.pkexec},
                        {"inputCheck", c.inputCheck},
                        {"currentUser", c.currentUser},
                        {"desktopUsers", QJsonArray::fromStringList(c.desktopUsers)},
                        {"error", c.error}};
    const QByteArray json = QJsonDocument(o).toJson(QJsonDocument::Compact);
    std::fwrite(json.constData(), 1, static_cast<size_t>(json.size()), stdout);
    return 0;
}
