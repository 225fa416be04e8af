#include "installer/worker/PackageCheck.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <memory>
#include <sstream>
#include <vector>

namespace vexora {

namespace {

// Enough to name what is wrong on one line; the whole list is in the log.
constexpr std::size_t kNamedProblems = 8;

bool allDigits(const char* name) {
    if (*name == '\0')
        return false;
    for (; *name != '\0'; ++name) {
        if (*name < '0' || *name > '9')
            return false;
    }
    return true;
}

bool journalHasEntries(const std::string& updatesDir) {
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(updatesDir.c_str()), ::closedir);
    if (!dir)
        return false;
    while (const dirent* entry = ::readdir(dir.get())) {
        if (allDigits(entry->d_name))
            return true;
    }
    return false;
}

// dpkg and apt lock these files with fcntl record locks for as long as they run.
bool lockHeld(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct flock query {};
    query.l_type = F_WRLCK;
    query.l_whence = SEEK_SET;
    const bool held = ::fcntl(fd, F_GETLK, &query) == 0 && query.l_type != F_UNLCK;
    ::close(fd);
    return held;
}

// One line of "dpkg --verify": nine result characters, the attribute ('c' for a
// configuration file) and the path, as "%-9s %c %s".
std::string problem(const std::string& line) {
    if (line.size() < 13 || line[9] != ' ' || line[11] != ' ' || line[12] != '/')
        return line;  // not the known layout: shown as dpkg wrote it
    if (line[10] == 'c')
        return {};
    const std::string result = line.substr(0, 9);
    const std::string path = line.substr(12);
    if (result.rfind("missing", 0) == 0)
        return path + " missing";
    if (result[2] == '5')
        return path + " changed";
    return path + " differs (" + result + ")";
}

}  // namespace

bool PackageCheck::interrupted(const std::string& adminDir) {
    return journalHasEntries(adminDir + "/updates") && !lockHeld(adminDir + "/lock-frontend") &&
           !lockHeld(adminDir + "/lock");
}

std::string PackageCheck::packageName(const std::string& fileName) {
    return fileName.substr(0, fileName.find('_'));
}

std::string PackageCheck::damage(const std::string& verifyOutput) {
    std::vector<std::string> problems;
    std::istringstream lines(verifyOutput);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty())
            continue;
        std::string p = problem(line);
        if (!p.empty())
            problems.push_back(std::move(p));
    }
    std::string text;
    for (std::size_t i = 0; i < problems.size() && i < kNamedProblems; ++i)
        text += (i == 0 ? "" : ", ") + problems[i];
    if (problems.size() > kNamedProblems)
        text += " and " + std::to_string(problems.size() - kNamedProblems) + " more";
    return text;
}

}  // namespace vexora
