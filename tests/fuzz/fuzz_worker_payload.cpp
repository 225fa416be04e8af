// The install worker's payload check against hostile payload directories: one
// record per file of the payload table, its first byte the kind of entry
// (0 regular file, 1 missing, 2 directory, 3 symbolic link to a regular file,
// 4 named pipe) and the rest its content. Checked in place and with staged
// copies; it must pass exactly when both are regular files with the expected
// content. The fuzzing build computes the digest in process (FuzzDigest.cpp);
// the worker's own sha256sum call is covered by its tests.
#include "installer/worker/Worker.h"
#include "tests/fuzz/FuzzCheck.h"
#include "tests/fuzz/FuzzRecords.h"
#include "tests/fuzz/FuzzScratch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

using namespace vexora;

namespace {

const char* const kContents[] = {"input\n", "enterprise\n"};

void writeFile(const std::string& path, const std::uint8_t* data, std::size_t length) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(length));
    fuzz::check(bool(out), "the scratch payload file can be written");
}

// Makes the entry; true when it is the good file.
bool makeEntry(const std::string& dir, const PayloadFile& file, int index,
               const std::uint8_t* record, std::size_t length) {
    const std::string path = dir + "/" + file.name;
    if (length == 0)
        return false;
    const std::uint8_t* content = record + 1;
    const std::size_t n = length - 1;
    switch (record[0] % 5) {
        case 0:
            writeFile(path, content, n);
            return std::string(reinterpret_cast<const char*>(content), n) == kContents[index];
        case 2:
            fuzz::check(::mkdir(path.c_str(), 0700) == 0, "the scratch directory can be made");
            return false;
        case 3:
            writeFile(dir + "/target-" + std::to_string(index), content, n);
            fuzz::check(::symlink(("target-" + std::to_string(index)).c_str(), path.c_str()) == 0,
                        "the scratch link can be made");
            return false;
        case 4:
            fuzz::check(::mkfifo(path.c_str(), 0600) == 0, "the scratch pipe can be made");
            return false;
        default:
            return false;
    }
}

bool passes(const std::string& dir, const std::string& staging) {
    try {
        Worker::verifyPayload(dir, staging);
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string dir = fuzz::plainScratchDir() + "/payload";
    const std::string staging = fuzz::plainScratchDir() + "/staging";
    for (const std::string& d : {dir, staging}) {
        std::filesystem::remove_all(d);
        std::filesystem::create_directory(d);
    }
    fuzz::FuzzRecords records(data, size);
    bool good = true;
    for (int i = 0; i < int(payloadFiles.size()); ++i) {
        const std::uint8_t* record = nullptr;
        std::size_t length = 0;
        if (!records.next(&record, &length))
            length = 0;
        good = makeEntry(dir, payloadFiles[std::size_t(i)], i, record, length) && good;
    }
    fuzz::check(passes(dir, std::string()) == good && passes(dir, staging) == good,
                "the payload passes exactly when both files are right");
    return 0;
}
