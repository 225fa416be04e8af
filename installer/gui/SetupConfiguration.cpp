/*
 * Builds the SetupConfiguration that the window opens with. It reads the installer's own account
 * and the choosable accounts from the password database, and passes each entry through
 * AccountRule::accepts. It then gathers the machine facts, sets the two account facts from those
 * lists, and stores the text of the first failed check.
 */
#include "installer/gui/SetupConfiguration.h"

#include "installer/AccountRule.h"
#include "installer/gui/SetupFacts.h"

#include <QDir>

#include <pwd.h>
#include <unistd.h>

namespace vexora {

namespace {

// Ordinary accounts start here; below it only the installer's own account is listed.
constexpr uid_t kFirstOrdinaryUid = 1000;

// The worker's own rule, so that every listed account is one the worker accepts.
bool desktopAccount(const struct passwd* entry) {
    return AccountRule::accepts(entry);
}

QString ownDesktopAccount() {
    const struct passwd* self = ::getpwuid(::getuid());
    return desktopAccount(self) ? QString::fromLocal8Bit(self->pw_name) : QString();
}

QStringList desktopAccounts(const QString& currentUser) {
    QStringList users;
    ::setpwent();
    while (const struct passwd* entry = ::getpwent()) {
        if (!desktopAccount(entry))
            continue;
        const QString name = QString::fromLocal8Bit(entry->pw_name);
        // An accepted account below 1000 is kept only when it is the installer's own, so a uid 998
        // desktop account still appears if it started the installer.
        if (entry->pw_uid >= kFirstOrdinaryUid || name == currentUser)
            users << name;
    }
    ::endpwent();
    // The own account is added even if enumeration missed it, and removeDuplicates then drops the
    // second copy when it did not.
    if (!currentUser.isEmpty())
        users << currentUser;
    users.removeDuplicates();
    users.sort(Qt::CaseSensitive);
    return users;
}

}  // namespace

SetupConfiguration desktopConfiguration(const QString& root) {
    SetupConfiguration config;
    config.root = QDir::cleanPath(root);
    config.pkexec = QStringLiteral("/usr/bin/pkexec");
    config.inputCheck = QStringLiteral("/usr/bin/vexora-input-check");
    config.currentUser = ownDesktopAccount();
    config.desktopUsers = desktopAccounts(config.currentUser);

    SetupFacts facts = SetupFacts::gather(config.root, config.pkexec);
    // gather leaves both account facts false, so they come from the lists here; an empty
    // currentUser fails with the account message.
    facts.currentUser = !config.currentUser.isEmpty();
    facts.desktopUsers = !config.desktopUsers.isEmpty();
    config.error = firstFailedCheck(facts);
    return config;
}

}  // namespace vexora
