/*
 * Replaces xdg-open with a script that records its arguments. install() writes the script into the
 * temporary folder bin_, puts that folder first in PATH and unsets BROWSER. opened() reads the
 * recorded lines, and clear() deletes them.
 */
#include "tests/support/UrlOpenerStandIn.h"

#include <QFile>

namespace vexora::test {

bool UrlOpenerStandIn::install() {
    if (!bin_.isValid())
        return false;
    log_ = bin_.path() + QStringLiteral("/opened.txt");
    QFile script(bin_.path() + QStringLiteral("/xdg-open"));
    if (!script.open(QIODevice::WriteOnly))
        return false;
    // The script appends each argument to opened.txt on its own line.
    script.write("#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + log_.toUtf8() + "'\n");
    script.close();
    if (!script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
        return false;
    // The combined PATH is kept so that restorePath() can set it again after something else has
    // changed PATH.
    path_ = bin_.path().toUtf8() + ':' + qgetenv("PATH");
    restorePath();
    qunsetenv("BROWSER");
    return true;
}

void UrlOpenerStandIn::restorePath() const {
    qputenv("PATH", path_);
}

QStringList UrlOpenerStandIn::opened() const {
    QFile f(log_);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    // With no log yet the list is empty; blank lines are dropped.
    return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

void UrlOpenerStandIn::clear() const {
    QFile::remove(log_);
}

}  // namespace vexora::test
