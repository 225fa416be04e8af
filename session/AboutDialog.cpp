/*
 * Shows the product name and version with an upload button. The button walks up the parent chain
 * and calls uploadLogToServer on the first object that declares it.
 */
#include "session/AboutDialog.h"

#include "core/Version.h"

#include <QLabel>
#include <QMetaObject>
#include <QPushButton>
#include <QVBoxLayout>

namespace vexora {

AboutDialog::AboutDialog(QWidget* parent) : QDialog(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(
        QStringLiteral("Vexora远程控制·企业版  v%1 (Linux)").arg(QLatin1String(kVersion)), this));
    auto* upload = new QPushButton(QStringLiteral("上传日志"), this);
    layout->addWidget(upload);
    connect(upload, &QPushButton::clicked, this, [this] {
        // The dialog is accepted only after a successful call; if no ancestor has the method, or
        // every call fails, it stays open.
        for (QObject* o = this->parent(); o; o = o->parent()) {
            if (o->metaObject()->indexOfMethod("uploadLogToServer()") >= 0 &&
                QMetaObject::invokeMethod(o, "uploadLogToServer")) {
                accept();
                return;
            }
        }
    });
}

AboutDialog::~AboutDialog() = default;

}  // namespace vexora
