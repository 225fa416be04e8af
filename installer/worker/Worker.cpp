#include "installer/worker/Worker.h"

#include "installer/AccountRule.h"
#include "installer/worker/PackageCheck.h"
#include "installer/worker/StagingSweep.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <stdexcept>

namespace vexora {

namespace {

const char kUsage[] =
    "Usage: vexora-install-worker --install|--verify-payload ABSOLUTE_DIRECTORY --user "
    "DESKTOP_USER";
const char kStagingParent[] = "/var/tmp";
const char kStagingPrefix[] = "vexora-install-";
const char kStagingTemplate[] = "/var/tmp/vexora-install-XXXXXX";
const char kDpkg[] = "/usr/bin/dpkg";
const char kSetupProgram[] = "/usr/lib/vexora-input/vexora-input-setup";
constexpr std::size_t kDigestLength = 64;
constexpr std::size_t kCopyBufferSize = 65536;

[[noreturn]] void fail(const char* message) {
    throw std::runtime_error(message);
}
[[noreturn]] void failErrno() {
    throw std::runtime_error(std::strerror(errno));
}

// Owns one file descriptor; closes it on every path out of a scope.
class UniqueFd {
public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// Stage and result lines are flushed at once so the installer sees each stage as
// it begins, and nothing is left buffered when a child is forked.
void writeLine(const char* line) {
    std::cout << line << '\n' << std::flush;
}

// Starts argv[0] (no search path) with the worker's environment; with `output` set,
// the child's standard output goes there instead of the worker's, and with
// `inherited` set, the child keeps that descriptor.
pid_t spawn(const std::vector<std::string>& argv, int output, int inherited = -1) {
    std::vector<char*> pointers;
    for (const std::string& arg : argv)
        pointers.push_back(const_cast<char*>(arg.c_str()));
    pointers.push_back(nullptr);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0)
        fail("Cannot start installer subprocess");
    if (pid == 0) {
        if ((output < 0 || ::dup2(output, STDOUT_FILENO) >= 0) &&
            (inherited < 0 || ::fcntl(inherited, F_SETFD, 0) == 0))
            ::execv(pointers[0], pointers.data());
        ::_exit(127);
    }
    return pid;
}

void checkArchitecture() {
    struct utsname info {};
    if (::uname(&info) != 0 || std::strcmp(info.machine, "x86_64") != 0)
        fail("Only Linux x86_64 is supported");
}

// Children inherit exactly this environment; nothing of the caller's reaches them.
void resetEnvironment() {
    if (::clearenv() != 0 || ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1) != 0 ||
        ::setenv("LC_ALL", "C.UTF-8", 1) != 0 ||
        ::setenv("DEBIAN_FRONTEND", "noninteractive", 1) != 0)
        fail("Cannot initialize safe subprocess environment");
}

std::string stagedPath(const std::string& staging, const PayloadFile& file) {
    return staging + "/" + file.name;
}

void writeAll(int fd, const char* data, std::size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            fail("Cannot write installer staging file");
        data += n;
        length -= static_cast<std::size_t>(n);
    }
}

void copyExactly(int source, int target, std::size_t size) {
    std::vector<char> buffer(kCopyBufferSize);
    std::size_t remaining = size;
    while (remaining > 0) {
        const ssize_t n = ::read(source, buffer.data(), std::min(remaining, kCopyBufferSize));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            fail("Incomplete payload copy");
        writeAll(target, buffer.data(), static_cast<std::size_t>(n));
        remaining -= static_cast<std::size_t>(n);
    }
}

// Copies the verified-size source into the private directory and checks the copy:
// the copy, not the caller's file, is what apt-get installs.
void stageFile(int source, const std::string& staging, const PayloadFile& file) {
    const std::string path = stagedPath(staging, file);
    UniqueFd copy(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (copy.get() < 0)
        failErrno();
    copyExactly(source, copy.get(), file.size);
    if (Worker::digest(copy.get()) != file.sha256)
        fail("Release SHA-256 mismatch");
}

void verifyFile(int directory, const std::string& staging, const PayloadFile& file) {
    UniqueFd source(::openat(directory, file.name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (source.get() < 0)
        failErrno();
    struct stat st {};
    if (::fstat(source.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::size_t>(st.st_size) != file.size)
        fail("Invalid payload file or size");
    if (staging.empty()) {
        if (Worker::digest(source.get()) != file.sha256)
            fail("Release SHA-256 mismatch");
    } else {
        stageFile(source.get(), staging, file);
    }
}

// apt-get refuses every install after a dpkg run that was cut short (a killed
// installer, a full disk) until "dpkg --configure -a" has run; the worker is root
// already and runs it itself.
void finishInterruptedRun() {
    if (!PackageCheck::interrupted())
        return;
    writeLine("An earlier package installation was interrupted; running dpkg --configure -a");
    if (Worker::execute({kDpkg, "--configure", "-a"}) != 0)
        fail(
            "An interrupted earlier installation could not be finished (dpkg --configure -a "
            "failed); see the log");
}

// apt-get's word "installed" is not enough: a file of the packages deleted or
// overwritten since the last install stays so when the version is unchanged.
void checkInstalledFiles() {
    std::vector<std::string> verify = {kDpkg, "--verify"};
    for (const PayloadFile& file : payloadFiles)
        verify.push_back(PackageCheck::packageName(file.name));
    std::string output;
    const int status = Worker::capture(verify, output);
    std::cout << output << std::flush;  // the whole list, for the log
    const std::string damage = PackageCheck::damage(output);
    if (!damage.empty())
        throw std::runtime_error("Installed files do not match the release: " + damage);
    if (status != 0)
        fail("Cannot check the installed files (dpkg --verify failed); see the log");
}

int installAndSetUp(const Worker::StagingDirectory& staging, const std::string& user) {
    writeLine("VEXORA_STAGE:packages");
    finishInterruptedRun();
    // --reinstall: a package already at the release's version is unpacked again,
    // which repairs its files; apt-get ignores it for the others.
    std::vector<std::string> apt = {"/usr/bin/apt-get",
                                    "--assume-yes",
                                    "--no-remove",
                                    "--reinstall",
                                    "-o",
                                    "Dpkg::Options::=--force-confold",
                                    "install",
                                    "--"};
    for (const PayloadFile& file : payloadFiles)
        apt.push_back(stagedPath(staging.path(), file));
    // apt-get holds the staging lock too: should the worker die alone, the folder
    // stays in use while apt-get and its dpkg still read the packages from it.
    if (Worker::waitChild(spawn(apt, -1, staging.lock())) != 0)
        fail("APT installation failed; see the log. No automatic rollback was attempted");
    checkInstalledFiles();

    writeLine("VEXORA_STAGE:permissions");
    const int result = Worker::execute({kSetupProgram, "--user", user});
    if (result != 0 && result != 2)
        fail("Packages installed, but user authorization failed; see the log");
    writeLine(result == 0 ? "VEXORA_RESULT:installed" : "VEXORA_RESULT:input-pending");
    return result;
}

}  // namespace

Worker::StagingDirectory::StagingDirectory(bool create) {
    if (!create)
        return;
    std::string name = kStagingTemplate;
    if (::mkdtemp(name.data()) == nullptr)
        fail("Cannot create private installer staging directory");
    lock_ = StagingSweep::lockNew(name);
    if (lock_ < 0) {
        ::rmdir(name.c_str());
        fail("Cannot create private installer staging directory");
    }
    path_ = name;
}

Worker::StagingDirectory::~StagingDirectory() {
    if (path_.empty())
        return;
    for (const PayloadFile& file : payloadFiles)
        ::unlink(stagedPath(path_, file).c_str());
    ::unlink((path_ + "/" + StagingSweep::kLockName).c_str());
    ::rmdir(path_.c_str());
    ::close(lock_);
}

void Worker::checkCommandLine(int argc, char** argv) {
    if (argc != 5 || std::strcmp(argv[3], "--user") != 0)
        fail(kUsage);
    const std::string operation = argv[1];
    if (operation != "--install" && operation != "--verify-payload")
        fail("Unknown operation");
}

int Worker::run(int argc, char** argv) {
    checkCommandLine(argc, argv);
    const bool install = std::strcmp(argv[1], "--install") == 0;
    const std::string directory = argv[2];
    const std::string user = argv[4];
    if (install && (::getuid() != 0 || ::geteuid() != 0))
        fail("Administrator approval is required");
    if (!validAccount(user))
        fail("Select a valid non-root desktop account");
    checkArchitecture();
    resetEnvironment();
    if (::chdir("/") != 0)
        fail("Cannot set working directory");
    ::umask(077);

    if (install)
        StagingSweep::removeAbandoned(kStagingParent, kStagingPrefix, std::time(nullptr));
    StagingDirectory staging(install);
    writeLine("VEXORA_STAGE:verify");
    verifyPayload(directory, staging.path());
    if (!install) {
        writeLine("PAYLOAD_VERIFIED");
        return 0;
    }
    return installAndSetUp(staging, user);
}

bool Worker::validAccount(const std::string& name) {
    // The name is checked before it is looked up, so no odd bytes reach NSS.
    return AccountRule::validName(name) && AccountRule::accepts(::getpwnam(name.c_str()));
}

void Worker::verifyPayload(const std::string& directory, const std::string& staging) {
    if (directory.empty() || directory[0] != '/')
        fail("Payload path must be absolute");
    // A trailing slash makes the kernel follow a link in the last component
    // whatever O_NOFOLLOW says, so the name is opened without it.
    std::string name = directory;
    while (name.size() > 1 && name.back() == '/')
        name.pop_back();
    UniqueFd dir(::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0)
        failErrno();
    for (const PayloadFile& file : payloadFiles)
        verifyFile(dir.get(), staging, file);
}

#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
// Fuzzing builds only: the digest is computed in process by the fuzz target, since a
// subprocess per input would hold the payload checks to a few hundred inputs a second.
std::string fuzzDigest(int fd);
#endif

std::string Worker::digest(int fd) {
    if (::lseek(fd, 0, SEEK_SET) != 0)
        fail("Cannot seek payload");
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
    const std::string sum = fuzzDigest(fd);
    if (sum.size() != kDigestLength)
        fail("Checksum command failed");
    return sum;
#else
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        fail("Cannot create checksum pipe");
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0)
        fail("Cannot start checksum verification");
    if (pid == 0) {
        if (::dup2(fd, STDIN_FILENO) >= 0 && ::dup2(writeEnd.get(), STDOUT_FILENO) >= 0)
            ::execl("/usr/bin/sha256sum", "sha256sum", "-", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    writeEnd.reset();
    std::string out;
    char piece[128];
    while (out.size() < kDigestLength) {
        const ssize_t n = ::read(readEnd.get(), piece, sizeof(piece));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out.append(piece, static_cast<std::size_t>(n));
    }
    if (waitChild(pid) != 0 || out.size() < kDigestLength)
        fail("Checksum command failed");
    return out.substr(0, kDigestLength);
#endif
}

int Worker::execute(const std::vector<std::string>& argv) {
    return waitChild(spawn(argv, -1));
}

int Worker::capture(const std::vector<std::string>& argv, std::string& output) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        fail("Cannot start installer subprocess");
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    const pid_t pid = spawn(argv, writeEnd.get());
    writeEnd.reset();
    output.clear();
    char piece[4096];
    for (;;) {
        const ssize_t n = ::read(readEnd.get(), piece, sizeof(piece));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        output.append(piece, static_cast<std::size_t>(n));
    }
    return waitChild(pid);
}

int Worker::waitChild(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            fail("Cannot wait for installer subprocess");
    }
    if (WIFSIGNALED(status))
        return 128;
    return WEXITSTATUS(status);
}

}  // namespace vexora
