/*
 * Makes one private temporary folder per process on first use and deletes it, with its contents,
 * when static objects are destroyed at exit.
 */
#include "tests/fuzz/FuzzScratch.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace vexora::fuzz {

namespace {

class ScratchDir {
public:
    ScratchDir() {
        std::string name = std::filesystem::temp_directory_path() / "vexora-fuzz-XXXXXX";
        // mkdtemp replaces the XXXXXX in place, so it needs the string's writable buffer.
        if (!::mkdtemp(name.data())) {
            std::perror("fuzz: no scratch folder");
            std::exit(1);
        }
        path_ = name;
    }
    ~ScratchDir() {
        // The error_code overload keeps the destructor from throwing during exit.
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
    // A function-local static is made once, on the first call, even when threads race.
    static const ScratchDir dir;
    return dir.path();
}

}  // namespace vexora::fuzz
