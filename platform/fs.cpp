/*
 * Wraps the file system calls so that each path is mapped through the simulation root with
 * MapPath, and each change is checked by MayModify before the system call runs. Opens of simulated
 * partition devices go to the flash simulator instead of the kernel. Statfs may be answered from
 * the root's state file. OpenRegular and the stream, fresh and keep helpers build on one another
 * to open only regular files, never through a link and never blocking on a FIFO.
 */
#include "platform/fs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "platform/root.hpp"
#include "platform/sim/flash_driver.hpp"
#include "platform/sim/free_space.hpp"

namespace velq::platform {
namespace {

// Only a read-only open without O_CREAT or O_TRUNC skips the MayModify guard; O_RDONLY|O_CREAT
// still counts as a change.
bool OpensForChange(int flags) { return (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0; }

// A 'w', 'a' or '+' anywhere in the mode counts as a change: "rb" does not, "r+" does, and a null
// mode never does.
bool StreamModeChanges(const char* mode) { return mode != nullptr && (std::strpbrk(mode, "wa+") != nullptr); }

// The simulated answer for a path, when the root's state file lists it.
std::optional<sim::StatfsAnswer> SimulatedStatfs(const char* path) {
    std::string root = Root();
    // Without a root there is no state file, so the host's statfs answers.
    if (root.empty() || path == nullptr) return std::nullopt;
    return sim::ReadStatfsAnswer(root, path);
}

template <typename Statistics>
int AnswerStatfs(const sim::StatfsAnswer& answer, Statistics* st) {
    if (answer.error != 0) {
        errno = answer.error;
        return -1;
    }
    *st = Statistics{};
    // Blocks of one byte make the counts bytes: AVAILABLE 4096 gives f_blocks, f_bfree and
    // f_bavail all 4096. The template fills both struct statfs and struct statfs64.
    st->f_bsize = 1;
    st->f_frsize = 1;
    auto blocks = static_cast<decltype(st->f_blocks)>(answer.available);
    st->f_blocks = st->f_bfree = st->f_bavail = blocks;
    st->f_namelen = 255;
    return 0;
}

}  // namespace

int Open(const char* path, int flags, mode_t mode) {
    std::string mapped = MapPath(path);
    // The guard runs before the device check, so writes to a simulated device must also lie inside
    // the root.
    if (OpensForChange(flags) && !MayModify(mapped, "open")) return -1;
    // A simulated partition device is opened through the flash simulator,
    // which keeps the chip and every window in agreement.
    if (auto device = flashsim::Identify(mapped)) {
        return flashsim::OpenDevice(*device, mapped, flags, mode);
    }
    // O_CLOEXEC is always added, so the descriptor does not pass into a program started with exec.
    return ::open(mapped.c_str(), flags | O_CLOEXEC, mode);
}

FILE* Fopen(const char* path, const char* mode) {
    std::string mapped = MapPath(path);
    if (StreamModeChanges(mode) && !MayModify(mapped, "open")) return nullptr;
    // A null mode skips the device path and is left to std::fopen.
    if (auto device = mode != nullptr ? flashsim::Identify(mapped) : std::nullopt) {
        bool plus = std::strchr(mode, '+') != nullptr;
        // Only the access mode is derived from the mode string: "w" gives O_WRONLY without O_CREAT
        // or O_TRUNC, and "r+" gives O_RDWR.
        int flags = plus ? O_RDWR : mode[0] == 'r' ? O_RDONLY : O_WRONLY;
        int fd = flashsim::OpenDevice(*device, mapped, flags, 0666);
        if (fd < 0) return nullptr;
        FILE* fp = ::fdopen(fd, mode);
        // When fdopen fails, the descriptor is still ours to close.
        if (fp == nullptr) ::close(fd);
        return fp;
    }
    return std::fopen(mapped.c_str(), mode);
}

namespace {

// An open descriptor that is a regular file, else closed with the errno of
// a refusal.
int KeepIfRegular(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // errno is saved because close may overwrite it.
        int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    if (S_ISREG(st.st_mode)) return fd;
    ::close(fd);
    // A FIFO, a device or a socket gets ENXIO.
    errno = S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
    return -1;
}

// Creating never reaches through an existing entry, link or not.
int CreateExclusive(const std::string& mapped, int flags, mode_t mode) {
    // O_TRUNC is dropped because a file just created is empty. O_EXCL with O_NOFOLLOW makes any
    // existing entry, a dangling link included, fail with EEXIST.
    return ::open(mapped.c_str(), (flags & ~O_TRUNC) | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

// Bounded: each round either opens, creates or meets an entry that came and
// went in between.
constexpr int kOpenRegularRounds = 3;

}  // namespace

int OpenRegular(const char* path, int flags, mode_t mode) {
    std::string mapped = MapPath(path);
    if (OpensForChange(flags) && !MayModify(mapped, "open")) return -1;
    if ((flags & O_CREAT) != 0 && (flags & O_EXCL) != 0) return CreateExclusive(mapped, flags, mode);

    // The creation flags are stripped for opening an existing entry; truncation waits until the
    // entry is known to be a regular file.
    const int existing = flags & ~(O_CREAT | O_EXCL | O_TRUNC);
    for (int round = 0; round < kOpenRegularRounds; ++round) {
        // O_NONBLOCK keeps a FIFO with no writer from hanging the open; O_NOFOLLOW makes a link at
        // the path fail with ELOOP.
        int fd = ::open(mapped.c_str(), existing | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            fd = KeepIfRegular(fd);
            if (fd < 0) return -1;
            // The owner closes the descriptor on every failing return below.
            Fd owner(fd);
            if ((flags & O_NONBLOCK) == 0) {
                int status = ::fcntl(fd, F_GETFL);
                if (status == -1 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) return -1;
            }
            if ((flags & O_TRUNC) != 0 && ::ftruncate(fd, 0) != 0) return -1;
            return owner.Release();
        }
        // Only a missing entry with O_CREAT leads to creating; ELOOP and every other error is
        // returned as is.
        if (errno != ENOENT || (flags & O_CREAT) == 0) return -1;
        fd = CreateExclusive(mapped, flags, mode);
        // EEXIST means something appeared between the open and the create, so the next round tries
        // to open it.
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

FILE* FopenRegular(const char* path, const char* mode) {
    if (mode == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    const bool plus = std::strchr(mode, '+') != nullptr;
    int flags;
    switch (mode[0]) {
        case 'r':
            flags = plus ? O_RDWR : O_RDONLY;
            break;
        case 'w':
            // "w+" gives O_RDWR|O_CREAT|O_TRUNC, and "wb" gives O_WRONLY|O_CREAT|O_TRUNC.
            flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
            break;
        case 'a':
            flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
            break;
        default:
            errno = EINVAL;
            return nullptr;
    }
    Fd fd(OpenRegular(path, flags, 0666));
    if (!fd) return nullptr;
    FILE* fp = ::fdopen(fd.Get(), mode);
    // On success the stream owns the descriptor, so Fd must not close it.
    if (fp != nullptr) fd.Release();
    return fp;
}

int CreateFreshRegular(const char* path, mode_t mode) {
    // A missing entry is fine; any other failure to remove it stops before creating.
    if (Unlink(path) != 0 && errno != ENOENT) return -1;
    Fd fd(OpenRegular(path, O_WRONLY | O_CREAT | O_EXCL, mode));
    if (!fd) return -1;
    // Only the empty file is wanted, so the descriptor is closed at once.
    return fd.Close();
}

int KeepOwnRegular(const char* path, mode_t mode) {
    struct stat st {};
    // Lstat does not follow a link, so a link to our own file is not S_ISREG and is replaced, as
    // is another user's file.
    if (Lstat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) return 0;
    return CreateFreshRegular(path, mode);
}

int Rename(const char* from, const char* to) {
    std::string mappedFrom = MapPath(from);
    std::string mappedTo = MapPath(to);
    // Both names must lie inside the root.
    if (!MayModify(mappedFrom, "rename") || !MayModify(mappedTo, "rename")) return -1;
    return std::rename(mappedFrom.c_str(), mappedTo.c_str());
}

int Link(const char* from, const char* to) {
    std::string mappedFrom = MapPath(from);
    std::string mappedTo = MapPath(to);
    if (!MayModify(mappedFrom, "link") || !MayModify(mappedTo, "link")) return -1;
    // With flags 0, linkat links a symbolic link at `from` itself, not its target.
    return ::linkat(AT_FDCWD, mappedFrom.c_str(), AT_FDCWD, mappedTo.c_str(), 0);
}

int Unlink(const char* path) {
    std::string mapped = MapPath(path);
    if (!MayModify(mapped, "unlink")) return -1;
    return ::unlink(mapped.c_str());
}

int Rmdir(const char* path) {
    std::string mapped = MapPath(path);
    if (!MayModify(mapped, "rmdir")) return -1;
    return ::rmdir(mapped.c_str());
}

int Mkdir(const char* path, mode_t mode) {
    std::string mapped = MapPath(path);
    if (!MayModify(mapped, "mkdir")) return -1;
    return ::mkdir(mapped.c_str(), mode);
}

// A link planted at the path must not hand its target our mode or owner:
// both act on the path itself and refuse a link.
int Chmod(const char* path, mode_t mode) {
    std::string mapped = MapPath(path);
    if (!MayModify(mapped, "chmod")) return -1;
    return ::fchmodat(AT_FDCWD, mapped.c_str(), mode, AT_SYMLINK_NOFOLLOW);
}

int Chown(const char* path, uid_t uid, gid_t gid) {
    std::string mapped = MapPath(path);
    if (!MayModify(mapped, "chown")) return -1;
    struct stat st {};
    // lstat finds a link first and refuses it with ELOOP before lchown runs.
    if (::lstat(mapped.c_str(), &st) != 0) return -1;
    if (S_ISLNK(st.st_mode)) {
        errno = ELOOP;
        return -1;
    }
    return ::lchown(mapped.c_str(), uid, gid);
}

// The calls that only read map the path but take no MayModify guard.
int Stat(const char* path, struct stat* st) { return ::stat(MapPath(path).c_str(), st); }
int Lstat(const char* path, struct stat* st) { return ::lstat(MapPath(path).c_str(), st); }
int Access(const char* path, int mode) { return ::access(MapPath(path).c_str(), mode); }
DIR* Opendir(const char* path) { return ::opendir(MapPath(path).c_str()); }
int Stat64(const char* path, struct stat64* st) { return ::stat64(MapPath(path).c_str(), st); }
int Statfs(const char* path, struct statfs* st) {
    if (auto answer = SimulatedStatfs(path)) return AnswerStatfs(*answer, st);
    return ::statfs(MapPath(path).c_str(), st);
}
int Statfs64(const char* path, struct statfs64* st) {
    if (auto answer = SimulatedStatfs(path)) return AnswerStatfs(*answer, st);
    return ::statfs64(MapPath(path).c_str(), st);
}
int Chdir(const char* path) { return ::chdir(MapPath(path).c_str()); }
// Only the program path is mapped; argv is passed unchanged.
int Execv(const char* program, char* const argv[]) { return ::execv(MapPath(program).c_str(), argv); }

}  // namespace velq::platform
