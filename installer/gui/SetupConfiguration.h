#pragma once

#include <QString>
#include <QStringList>

namespace vexora {

// Everything the installer window needs to know before it opens: the bundle, the
// programs it runs, the accounts that may be chosen and why, if at all, this
// computer cannot be installed.
struct SetupConfiguration {
    QString root;              // the bundle root, cleaned
    QString pkexec;            // "/usr/bin/pkexec"
    QString inputCheck;        // "/usr/bin/vexora-input-check"
    QString currentUser;       // the installer's own account when it is a desktop account
    QStringList desktopUsers;  // accounts that may be chosen: sorted, each once
    QString error;             // text of the first failed check; empty when all passed
};

// Reads the accounts and this computer's facts for the bundle at `root`.
SetupConfiguration desktopConfiguration(const QString& root);

}  // namespace vexora
