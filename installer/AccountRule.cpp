/*
 * Decides whether a passwd entry may take remote-input rights through three tests joined in
 * accepts(): the name's bytes, a user id other than 0, and the shell. A shell is rejected by its
 * last path component, and otherwise looked up in the system list that getusershell() walks.
 */
#include "installer/AccountRule.h"

#include <unistd.h>

namespace vexora {

namespace {

constexpr std::size_t kMaxNameLength = 256;

bool isAsciiLetter(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool listedLoginShell(const std::string& shell) {
    bool listed = false;
    ::setusershell();
    while (const char* entry = ::getusershell()) {
        if (shell == entry) {
            listed = true;
            break;
        }
    }
    ::endusershell();
    return listed;
}

}  // namespace

bool AccountRule::validName(const std::string& name) {
    if (name.empty() || name.size() > kMaxNameLength)
        return false;
    const auto first = static_cast<unsigned char>(name[0]);
    if (!isAsciiLetter(first) && first != '_')
        return false;
    for (std::size_t i = 1; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        const bool plain =
            isAsciiLetter(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
        const bool trailingDollar = c == '$' && i + 1 == name.size();
        if (!plain && !trailingDollar)
            return false;
    }
    return true;
}

bool AccountRule::usableShell(const char* shell) {
    if (shell == nullptr || *shell == '\0')
        return false;
    const std::string whole(shell);
    // With no slash rfind() gives npos, and npos + 1 wraps to 0, so "false" is compared whole.
    const std::string base = whole.substr(whole.rfind('/') + 1);
    if (base == "nologin" || base == "false")
        return false;
    return listedLoginShell(whole);
}

bool AccountRule::accepts(const struct passwd* entry) {
    return entry != nullptr && entry->pw_name != nullptr && validName(entry->pw_name) &&
           entry->pw_uid != 0 && usableShell(entry->pw_shell);
}

}  // namespace vexora
