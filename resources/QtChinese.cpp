/*
 * Loads Qt's bundled Chinese translation from the compiled resource and installs it on the
 * application object, which becomes the translator's parent.
 */
#include "resources/QtChinese.h"

#include <QCoreApplication>
#include <QTranslator>

// Q_INIT_RESOURCE must stand outside any namespace.
static void initQtChineseResource() {
    Q_INIT_RESOURCE(qt_zh_CN);
}

namespace vexora {

bool installQtChinese() {
    initQtChineseResource();
    auto* translator = new QTranslator(QCoreApplication::instance());
    if (!translator->load(QStringLiteral(":/translations/qtbase_zh_CN.qm"))) {
        // On a failed load the translator is deleted at once instead of staying with the
        // application.
        delete translator;
        return false;
    }
    return QCoreApplication::installTranslator(translator);
}

}  // namespace vexora
