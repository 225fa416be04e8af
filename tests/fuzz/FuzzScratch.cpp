#include "tests/fuzz/FuzzScratch.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace vexora::fuzz {

namespace {

class ScratchDir {
public:
    ScratchDir() {
        // In memory where possible: the targets write files on every run.
        std::string name = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm/vexora-fuzz-XXXXXX"
                                                           : "/tmp/vexora-fuzz-XXXXXX";
        if (!::mkdtemp(name.data())) {
            std::perror("fuzz: no scratch folder");
            std::exit(1);
        }
        path_ = name;
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace

const std::string& plainScratchDir() {
    static const ScratchDir dir;
    return dir.path();
}

}  // namespace vexora::fuzz
