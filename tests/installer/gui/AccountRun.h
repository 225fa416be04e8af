#pragma once

#include <QString>

namespace vexora::test {

// What the root side prepares before it runs a test program again as an account.
struct AccountRunOptions {
    QString account;  // made for the run (login shell, no home) and removed after it
    // An installer bundle to copy three times into the shared folder, with polkit
    // rules that let the account run the worker of "bundle-good" and of
    // "bundle-flipped" (one byte of its enterprise package flipped) and refuse it
    // the worker of "bundle-refused". Empty: no bundles, no polkit.
    QString bundle;
};

// Environment that the account's run finds: the account's name and the shared
// folder (readable by the account) holding the copied bundles, and where to put
// screenshots. VEXORA_PACKAGES_BLOCKED names why the stub packages may not be
// installed on this computer (empty when they may).
constexpr char kAccountVar[] = "VEXORA_TEST_ACCOUNT";
constexpr char kSharedVar[] = "VEXORA_TEST_SHARED";
constexpr char kShotsVar[] = "VEXORA_TEST_SHOTS";
constexpr char kBlockedVar[] = "VEXORA_PACKAGES_BLOCKED";

// Run as root: polkit lets root through, and the installer refuses root, so the
// installer window tests run as an ordinary account. Makes the account (and the
// polkit set-up), runs this same test program with the same arguments as that
// account, then removes what it made. The account writes only below the shared
// folder, so the checkout may lie where it cannot reach (root's home, a private
// temporary folder); its test logs and screenshots are copied to where the
// arguments and the log's folder ask for them. Returns the test program's exit code.
int runTestsAsAccount(int argc, char** argv, const AccountRunOptions& options);

}  // namespace vexora::test
