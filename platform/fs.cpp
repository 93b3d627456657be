#include "platform/fs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/flashsim.hpp"
#include "platform/root.hpp"

namespace velq::platform {
namespace {

bool OpensForChange(int flags) {
    return (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0;
}

bool StreamModeChanges(const char* mode) {
    return mode != nullptr && (std::strpbrk(mode, "wa+") != nullptr);
}

}  // namespace

int Open(const char* path, int flags, mode_t mode) {
    std::string mapped = MapPath(path);
    if (OpensForChange(flags) && !MayModify(mapped, "open")) return -1;
    // A simulated partition device is opened through the flash simulator,
    // which keeps the chip and every window in agreement.
    if (auto device = flashsim::Identify(mapped)) {
        return flashsim::OpenDevice(*device, mapped, flags, mode);
    }
    return ::open(mapped.c_str(), flags | O_CLOEXEC, mode);
}

FILE* Fopen(const char* path, const char* mode) {
    std::string mapped = MapPath(path);
    if (StreamModeChanges(mode) && !MayModify(mapped, "open")) return nullptr;
    if (auto device = mode != nullptr ? flashsim::Identify(mapped) : std::nullopt) {
        bool plus = std::strchr(mode, '+') != nullptr;
        int flags = plus ? O_RDWR : mode[0] == 'r' ? O_RDONLY : O_WRONLY;
        int fd = flashsim::OpenDevice(*device, mapped, flags, 0666);
        if (fd < 0) return nullptr;
        FILE* fp = ::fdopen(fd, mode);
        if (fp == nullptr) ::close(fd);
        return fp;
    }
    return std::fopen(mapped.c_str(), mode);
}

int Rename(const char* from, const char* to) {
    std::string mappedFrom = MapPath(from);
    std::string mappedTo = MapPath(to);
    if (!MayModify(mappedFrom, "rename") || !MayModify(mappedTo, "rename")) return -1;
    return std::rename(mappedFrom.c_str(), mappedTo.c_str());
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

int Chmod(const char* path, mode_t mode) {
    std::string mapped = MapPath(path);
    if (!MayModify(mapped, "chmod")) return -1;
    return ::chmod(mapped.c_str(), mode);
}

int Chown(const char* path, uid_t uid, gid_t gid) {
    std::string mapped = MapPath(path);
    if (!MayModify(mapped, "chown")) return -1;
    return ::chown(mapped.c_str(), uid, gid);
}

int Stat(const char* path, struct stat* st) { return ::stat(MapPath(path).c_str(), st); }
int Lstat(const char* path, struct stat* st) { return ::lstat(MapPath(path).c_str(), st); }
int Access(const char* path, int mode) { return ::access(MapPath(path).c_str(), mode); }
DIR* Opendir(const char* path) { return ::opendir(MapPath(path).c_str()); }
int Statfs(const char* path, struct statfs* st) { return ::statfs(MapPath(path).c_str(), st); }
int Chdir(const char* path) { return ::chdir(MapPath(path).c_str()); }
int Execv(const char* program, char* const argv[]) {
    return ::execv(MapPath(program).c_str(), argv);
}

void Fd::Reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

int Fd::Close() {
    if (fd_ < 0) return 0;
    return ::close(std::exchange(fd_, -1));
}

void File::Reset(FILE* fp) {
    if (fp_ != nullptr) std::fclose(fp_);
    fp_ = fp;
}

int File::Close() {
    if (fp_ == nullptr) return 0;
    return std::fclose(std::exchange(fp_, nullptr));
}

}  // namespace velq::platform
