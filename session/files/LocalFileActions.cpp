#include "session/files/LocalFileActions.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QInputDialog>
#include <QMessageBox>

namespace vexora {

bool LocalFileActions::askNewFolder(QWidget* parent, const QString& folder) {
    bool ok = false;
    const QString name =
        QInputDialog::getText(parent, QStringLiteral("新建文件夹"), QStringLiteral("名称："),
                              QLineEdit::Normal, QStringLiteral("新建文件夹"), &ok);
    if (!ok || name.isEmpty())
        return false;
    QDir(folder).mkdir(name);
    return true;
}

bool LocalFileActions::askRename(QWidget* parent, const QString& path) {
    const QFileInfo fi(path);
    bool ok = false;
    const QString name =
        QInputDialog::getText(parent, QStringLiteral("重命名"), QStringLiteral("新名称："),
                              QLineEdit::Normal, fi.fileName(), &ok);
    if (!ok || name.isEmpty() || name == fi.fileName())
        return false;
    QFile::rename(path, fi.absolutePath() + QLatin1Char('/') + name);
    return true;
}

bool LocalFileActions::askDelete(QWidget* parent, const QString& path) {
    const QFileInfo fi(path);
    if (QMessageBox::question(parent, QStringLiteral("删除"),
                              QStringLiteral("确定删除「") + fi.fileName() + QStringLiteral("」?"),
                              QMessageBox::Yes | QMessageBox::No,
                              QMessageBox::NoButton) != QMessageBox::Yes)
        return false;
    // A link goes as a link, never through to what it points at.
    if (fi.isDir() && !fi.isSymLink())
        QDir(path).removeRecursively();
    else
        QFile::remove(path);
    return true;
}

}  // namespace vexora
