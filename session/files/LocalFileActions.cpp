#include "session/files/LocalFileActions.h"

#include "session/files/BrowserAsk.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace vexora {

void LocalFileActions::askNewFolder(QWidget* parent, const QString& folder, const Done& done) {
    BrowserAsk::text(parent, QStringLiteral("新建文件夹"), QStringLiteral("名称："),
                     QStringLiteral("新建文件夹"), [folder, done](const QString& name) {
                         QDir(folder).mkdir(name);
                         done();
                     });
}

void LocalFileActions::askRename(QWidget* parent, const QString& path, const Done& done) {
    const QFileInfo fi(path);
    BrowserAsk::text(parent, QStringLiteral("重命名"), QStringLiteral("新名称："), fi.fileName(),
                     [fi, path, done](const QString& name) {
                         if (name == fi.fileName())
                             return;
                         QFile::rename(path, fi.absolutePath() + QLatin1Char('/') + name);
                         done();
                     });
}

void LocalFileActions::askDelete(QWidget* parent, const QString& path, const Done& done) {
    const QFileInfo fi(path);
    BrowserAsk::yesNo(parent, QStringLiteral("删除"),
                      QStringLiteral("确定删除「") + fi.fileName() + QStringLiteral("」?"),
                      [fi, path, done] {
                          // A link goes as a link, never through to what it points at.
                          if (fi.isDir() && !fi.isSymLink())
                              QDir(path).removeRecursively();
                          else
                              QFile::remove(path);
                          done();
                      });
}

}  // namespace vexora
