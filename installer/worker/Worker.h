#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace vexora {

// One released package: its bare file name, the SHA-256 digest as sha256sum prints
// it (64 lower-case hex characters) and its exact size.
struct PayloadFile {
    const char* name;
    const char* sha256;
    std::size_t size;
};

// The release payload, in the order of verification, copying, installation and
// removal. Generated at build time from the packages the build is given.
extern const std::array<PayloadFile, 2> payloadFiles;

// The privileged half of the installer. Runs as root, takes everything from its
// command line, verifies the payload, installs private copies with apt-get and
// runs the input-permission setup program. Every failure is a std::runtime_error
// whose message is shown to the user.
class Worker {
public:
    // A private directory under /var/tmp holding the staged copies and the lock
    // that marks it in use (see StagingSweep); removed with them when the object
    // goes away, on every path out of a run.
    class StagingDirectory {
    public:
        explicit StagingDirectory(bool create);
        ~StagingDirectory();
        StagingDirectory(const StagingDirectory&) = delete;
        StagingDirectory& operator=(const StagingDirectory&) = delete;

        const std::string& path() const { return path_; }
        // The descriptor of the held lock; -1 without a directory.
        int lock() const { return lock_; }

    private:
        std::string path_;  // empty: no directory
        int lock_ = -1;     // held locked until the directory is gone
    };

    // One whole run with the program's arguments; returns the exit code (0 or 2)
    // and throws on every failure.
    static int run(int argc, char** argv);

    // Throws unless the command line has the one accepted shape (the first
    // check of run); nothing else is checked or done.
    static void checkCommandLine(int argc, char** argv);

    // True for a usable, non-root desktop account with a valid login shell.
    static bool validAccount(const std::string& name);
    // Checks every payload file in `directory`; with a staging path, copies each
    // into it and checks the copy's digest instead of the source's.
    static void verifyPayload(const std::string& directory, const std::string& staging);
    // The SHA-256 of the file open on `fd`, computed by sha256sum.
    static std::string digest(int fd);
    // Runs argv[0] (an absolute path) with the arguments and waits for it.
    static int execute(const std::vector<std::string>& argv);
    // As execute(), and gives what the child wrote to its standard output in
    // `output` (its standard error still goes to the log).
    static int capture(const std::vector<std::string>& argv, std::string& output);
    // 128 when the child was ended by a signal, else its exit status.
    static int waitChild(pid_t pid);
};

}  // namespace vexora
