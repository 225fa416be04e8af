// The install worker's command line, as the graphical installer (or anyone
// who can run it as root) passes it: the arguments are the input split at
// zero bytes. Only the checks run: the shape of the command line, the desktop
// account and the payload directory (read-only, with the fuzz payload table);
// nothing is installed.
#include "installer/worker/Worker.h"
#include "tests/fuzz/FuzzCheck.h"

#include <stdexcept>

using namespace vexora;

namespace {

bool plausibleName(const std::string& name) {
    if (name.empty() || name.size() > 256 || (name[0] >= '0' && name[0] <= '9') || name[0] == '-' ||
        name[0] == '.' || name[0] == '$')
        return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
        if (!plain && !(c == '$' && i + 1 == name.size()))
            return false;
    }
    return name != "root";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args = {"vexora-install-worker"};
    std::string current;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current += char(data[i]);
        }
    }
    args.push_back(current);
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const int argc = int(args.size());

    try {
        Worker::checkCommandLine(argc, argv.data());
    } catch (const std::runtime_error&) {
        return 0;
    }
    fuzz::check(args[3] == "--user" && (args[1] == "--install" || args[1] == "--verify-payload"),
                "only the one shape of command line is accepted");
    fuzz::check(!Worker::validAccount(args[4]) || plausibleName(args[4]),
                "only plain, non-root account names are valid");
    bool passed = true;
    try {
        Worker::verifyPayload(args[2], std::string());
    } catch (const std::runtime_error&) {
        passed = false;
    }
    fuzz::check(!passed || (!args[2].empty() && args[2][0] == '/'),
                "only an absolute payload directory passes");
    return 0;
}
