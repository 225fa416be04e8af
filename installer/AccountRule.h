#pragma once

#include <pwd.h>

#include <string>

namespace vexora {

// Which accounts may receive remote-input rights: the one rule that the install
// worker enforces and the graphical installer lists by, so the installer never
// offers an account that the worker would refuse. Standard library and POSIX only.
class AccountRule {
public:
    // A name of 1 to 256 bytes: an ASCII letter or "_" first, then ASCII letters,
    // digits, "-", "." or "_", with a "$" allowed only as the last byte.
    static bool validName(const std::string& name);
    // A login shell that is set, is not a "nologin" or "false" program, and is one
    // of the system's login shells.
    static bool usableShell(const char* shell);
    // A passwd entry with a valid name, a user id other than 0 and a usable shell.
    static bool accepts(const struct passwd* entry);
};

}  // namespace vexora
