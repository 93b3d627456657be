// The package check's C entry points, and the start of the package's
// updater from the bytes the check read: they are copied, while hashed, into
// a sealed in-memory file (or, on a kernel without one, a file in a folder
// only root can write) and that copy is executed, so that nothing changed in
// the package folder after the check can run instead.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/full_io.hpp"
#include "lib/c_boundary.hpp"
#include "lib/package_check.hpp"
#include "platform/fs.hpp"
#include "platform/root.hpp"
#include "velq/package.h"
#include "velq/syslog.h"

namespace velq::package {
namespace {

constexpr char kName[] = "VLIBPackageCheck";

void CopyOut(const std::string& text, char* szReason, int cbReason) {
    if (szReason == nullptr || cbReason <= 0) return;
    std::snprintf(szReason, static_cast<size_t>(cbReason), "%s", text.c_str());
}

int Result(const Check& check) {
    switch (check.verdict) {
        case Verdict::kVerified:
            return VLIB_PACKAGE_VERIFIED;
        case Verdict::kUnsigned:
            return VLIB_PACKAGE_UNSIGNED;
        case Verdict::kRefused:
            break;
    }
    return VLIB_PACKAGE_REFUSED;
}

// Where the copy that is run is written.
class SealedCopy {
public:
    // False with *why when neither kind of copy can be made.
    bool Open(std::string* why) {
        // Closed at the exec: the program's own descriptors are not its
        // commands' (the updater is a compiled program: the kernel has read
        // it before the descriptor closes).
        fd_.Reset(::memfd_create("updater", MFD_ALLOW_SEALING | MFD_CLOEXEC));
        if (fd_) return true;
        // A kernel without in-memory files: a private folder in /tmp.
        std::string folder = platform::MapPath("/tmp") + "/velq-update-check.XXXXXX";
        if (::mkdtemp(folder.data()) == nullptr) {
            *why = std::string("no copy of the updater can be made: ") + std::strerror(errno);
            return false;
        }
        path_ = folder + "/updater";
        fd_.Reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
        if (!fd_) *why = std::string("no copy of the updater can be made: ") + std::strerror(errno);
        return static_cast<bool>(fd_);
    }
    bool Write(std::span<const uint8_t> bytes) { return base::WriteFull(fd_.Get(), bytes.data(), bytes.size()); }
    // Runs the copy; returns only on failure.
    void Exec(char* const argv[], std::string* why) {
        if (path_.empty()) {
            // No more writes, no change of size, by anyone: what runs is
            // what was hashed.
            if (::fcntl(fd_.Get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
                *why = std::string("the copy of the updater cannot be sealed: ") + std::strerror(errno);
                return;
            }
            ::fexecve(fd_.Get(), argv, environ);
        } else if (::fchmod(fd_.Get(), 0500) == 0 && fd_.Close() == 0) {
            ::execve(path_.c_str(), argv, environ);
        }
        *why = std::string("the updater cannot be started: ") + std::strerror(errno);
    }

private:
    base::Fd fd_;
    std::string path_;
};

int CheckAndRun(const char* szPackageDir, char* const argv[], char* szReason, int cbReason) {
    if (szPackageDir == nullptr) {
        CopyOut("no package folder given", szReason, cbReason);
        return -1;
    }
    SealedCopy copy;
    std::string why;
    if (!copy.Open(&why)) {
        VELQSysLog(LOG_ERR, "%s(%d): %s", kName, __LINE__, why.c_str());
        CopyOut(why, szReason, cbReason);
        return -1;
    }
    Options options;
    options.updaterSink = [&copy](std::span<const uint8_t> bytes) { return copy.Write(bytes); };
    Check check = CheckPackage(szPackageDir, options);
    VELQSysLog(LOG_ERR, "%s(%d): %s", kName, __LINE__, check.reason.c_str());
    if (check.verdict == Verdict::kRefused) {
        CopyOut(check.reason, szReason, cbReason);
        return VLIB_PACKAGE_REFUSED;
    }
    // The updater finds its package folder from the name it is started by.
    std::vector<std::string> names{std::string(szPackageDir) + "/" + kUpdaterFile};
    for (size_t i = 1; argv != nullptr && argv[0] != nullptr && argv[i] != nullptr; ++i) names.emplace_back(argv[i]);
    std::vector<char*> args;
    for (std::string& name : names) args.push_back(name.data());
    args.push_back(nullptr);
    copy.Exec(args.data(), &why);
    VELQSysLog(LOG_ERR, "%s(%d): %s", kName, __LINE__, why.c_str());
    CopyOut(why, szReason, cbReason);
    return -1;
}

}  // namespace
}  // namespace velq::package

int VLIBPackageCheck(const char* szPackageDir, char* szReason, int cbReason) {
    return velq::CatchOutOfMemory(VLIB_PACKAGE_REFUSED, [&] {
        if (szPackageDir == nullptr) return VLIB_PACKAGE_REFUSED;
        velq::package::Check check = velq::package::CheckPackage(szPackageDir);
        VELQSysLog(LOG_ERR, "%s(%d): %s", "VLIBPackageCheck", __LINE__, check.reason.c_str());
        velq::package::CopyOut(check.reason, szReason, cbReason);
        return velq::package::Result(check);
    });
}

int VLIBPackageCheckAndRun(const char* szPackageDir, char* const argv[], char* szReason, int cbReason) {
    return velq::CatchOutOfMemory(-1,
                                  [&] { return velq::package::CheckAndRun(szPackageDir, argv, szReason, cbReason); });
}
