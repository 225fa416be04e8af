#pragma once

#include <string>

namespace vexora {

// What the worker reads of dpkg's state around its apt-get run.
class PackageCheck {
public:
    static constexpr const char* kAdminDir = "/var/lib/dpkg";

    // True when a run of dpkg was cut short, so that apt-get refuses to install until
    // "dpkg --configure -a" has run: dpkg's journal ("updates" in `adminDir`) holds
    // an entry whose name is all digits (apt's own rule), and no package manager
    // holds dpkg's locks (a running one has a journal of its own).
    static bool interrupted(const std::string& adminDir = kAdminDir);

    // The package name of a release file named NAME_VERSION_ARCH.deb.
    static std::string packageName(const std::string& fileName);

    // The problems in the output of "dpkg --verify", as one line ("/usr/bin/x
    // missing, /usr/bin/y changed"); empty when there are none. Configuration files
    // are left out: apt-get runs with --force-confold, so the administrator's own
    // version of one is kept by choice.
    static std::string damage(const std::string& verifyOutput);
};

}  // namespace vexora
