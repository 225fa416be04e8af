#pragma once

#include <QString>
#include <QtGlobal>

namespace vexora {

// What the pre-flight checks look at, read once from this computer and the bundle,
// so that the checks themselves are a pure function of these values.
struct SetupFacts {
    uint realUid = 0;
    uint effectiveUid = 0;
    QString machine;            // uname's machine field; empty when uname failed
    QString glibcVersion;       // as the C library reports it, e.g. "2.36"
    bool aptGet = false;        // "/usr/bin/apt-get" exists
    bool dpkgDeb = false;       // "/usr/bin/dpkg-deb" exists
    bool pkexec = false;        // the configured pkexec is an executable file
    bool currentUser = false;   // the installer's own account is a desktop account
    bool desktopUsers = false;  // at least one account can be chosen
    quint64 freeBytes = 0;      // available to an ordinary user on the file system of "/"
    bool worker = false;        // the bundle's worker is an executable file
    bool packages = false;      // both release packages lie in the bundle's payload folder

    // Reads everything but the two account facts, which come from the account lists.
    static SetupFacts gather(const QString& root, const QString& pkexec);
};

// The text of the first failed pre-flight check, or an empty string when all pass.
QString firstFailedCheck(const SetupFacts& facts);

}  // namespace vexora
