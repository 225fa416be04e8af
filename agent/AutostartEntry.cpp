#include "agent/AutostartEntry.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace vexora {

QString AutostartEntry::path() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/autostart/vexora-nb-agent.desktop");
}

QString AutostartEntry::programPath() {
    const QString appImage = QString::fromLocal8Bit(qgetenv("APPIMAGE"));
    return appImage.isEmpty() ? QCoreApplication::applicationFilePath() : appImage;
}

// Inside the quotes of an Exec argument '"', '`', '$' and '\' take a
// backslash and a literal '%' is doubled; the value as a whole is then a
// string value, whose own escapes apply on top (so a '\' ends up as four).
QString AutostartEntry::execValue(const QString& program) {
    QString quoted;
    for (const QChar c : program) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            quoted += u'\\';
        else if (c == u'%')
            quoted += u'%';
        quoted += c;
    }
    QString value;
    for (const QChar c : QStringLiteral("\"") + quoted + QStringLiteral("\" --minimized")) {
        if (c == u'\\')
            value += QStringLiteral("\\\\");
        else if (c == u'\n')
            value += QStringLiteral("\\n");
        else if (c == u'\t')
            value += QStringLiteral("\\t");
        else if (c == u'\r')
            value += QStringLiteral("\\r");
        else
            value += c;
    }
    return value;
}

QByteArray AutostartEntry::content(const QString& program) {
    const QString text = QStringLiteral(
                             "[Desktop Entry]\n"
                             "Type=Application\n"
                             "Name=Vexora企业版被控端\n"
                             "Comment=企业运维远程被控端(开机待命)\n"
                             "Exec=") +
                         execValue(program) +
                         QStringLiteral(
                             "\n"
                             "Icon=vexora\n"
                             "Terminal=false\n"
                             "NoDisplay=true\n"
                             "X-GNOME-Autostart-enabled=true\n"
                             "X-GNOME-Autostart-Delay=5\n");
    return text.toUtf8();
}

bool AutostartEntry::write(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    // Unbuffered: a buffered write that fails only at commit (a full disk) is
    // not noticed by this Qt's commit, which would rename an empty file over
    // the entry.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return false;
    if (file.write(content) != content.size()) {
        file.cancelWriting();
        file.commit();
        return false;
    }
    return file.commit();
}

bool AutostartEntry::remove(const QString& path) {
    QFile::remove(path);
    const QFileInfo left(path);
    return !left.exists() && !left.isSymLink();
}

}  // namespace vexora
