#include "installer/gui/InstallerWindow.h"
#include "installer/gui/SetupConfiguration.h"
#include "resources/QtChinese.h"

#include <QApplication>
#include <QDir>
#include <QFont>
#include <QIcon>

#include <cstdio>

#include <unistd.h>

int main(int argc, char** argv) {
    // Decided before any Qt object exists: a root desktop session is never set up.
    if (::getuid() == 0 || ::geteuid() == 0) {
        std::fputs("请从普通用户桌面打开图形安装器，不要使用 sudo。\n", stderr);
        return 1;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Vexora企业版安装程序"));
    QApplication::setOrganizationName(QStringLiteral("VexoraEnterprise"));
    QApplication::setStyle(QStringLiteral("Fusion"));
    // Its own texts are Chinese; Qt's standard buttons and dialogs follow.
    vexora::installQtChinese();
    QFont font = QApplication::font();
    font.setPointSize(11);
    QApplication::setFont(font);

    const QString root =
        QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/.."));
    QApplication::setWindowIcon(QIcon(root + QStringLiteral("/logo.png")));
    vexora::InstallerWindow window(vexora::desktopConfiguration(root));
    window.show();
    return app.exec();
}
