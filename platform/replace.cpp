#include "platform/replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <random>

#include "platform/fs.hpp"
#include "platform/root.hpp"

namespace velq::platform {
namespace {

// The errno of the step that failed survives the clean-up after it.
class KeepErrno {
public:
    KeepErrno() : saved_(errno) {}
    ~KeepErrno() { errno = saved_; }
    KeepErrno(const KeepErrno&) = delete;
    KeepErrno& operator=(const KeepErrno&) = delete;

private:
    int saved_;
};

std::string Mapped(const std::string& path, PathKind kind) {
    return kind == PathKind::kAppliance ? MapPath(path) : path;
}

int StatPath(const std::string& path, PathKind kind, struct stat* st) {
    return kind == PathKind::kAppliance ? Stat(path.c_str(), st) : ::stat(path.c_str(), st);
}

int UnlinkPath(const std::string& path, PathKind kind) {
    return kind == PathKind::kAppliance ? Unlink(path.c_str()) : ::unlink(path.c_str());
}

// A new entry only: O_EXCL never opens what is there, and O_NOFOLLOW keeps a
// link from being created through.
int CreateExclusive(const std::string& path, PathKind kind, mode_t mode) {
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    return kind == PathKind::kAppliance ? OpenRegular(path.c_str(), kFlags, mode) : ::open(path.c_str(), kFlags, mode);
}

std::string FolderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Best effort: a folder that cannot be synced has its new name anyway.
void SyncFolder(const std::string& mappedPath) {
    base::Fd folder(::open(FolderOf(mappedPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder) ::fsync(folder.Get());
}

std::string UniqueSuffix() {
    static std::mt19937_64 generator{std::random_device{}() ^ static_cast<uint64_t>(::getpid())};
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string suffix(6, '0');
    for (char& c : suffix) c = kDigits[generator() % (sizeof kDigits - 1)];
    return suffix;
}

// Enough for names of six random characters to meet only by chance.
constexpr int kUniqueTries = 100;

}  // namespace

Replacement::Replacement(std::string path, std::string temporary, ReplaceMode mode, OnFailure onFailure, PathKind kind,
                         Durability durability)
    : path_(std::move(path)),
      temporary_(std::move(temporary)),
      mode_(mode),
      onFailure_(onFailure),
      kind_(kind),
      durability_(durability) {}

Replacement::~Replacement() {
    if (finished_) return;
    KeepErrno keep;
    stream_.Reset();
    if (created_ && onFailure_ == OnFailure::kRemoveTemporary) RemoveTemporary();
}

void Replacement::RemoveTemporary() {
    KeepErrno keep;
    UnlinkPath(temporary_, kind_);
    created_ = false;
}

bool Replacement::Create() {
    stream_.Reset();
    created_ = false;
    finished_ = false;
    struct stat live {};
    bool replacing = StatPath(path_, kind_, &live) == 0;
    if (!replacing && errno != ENOENT) return false;
    // Only a regular file lends its mode; anything else is replaced like
    // no file at all.
    replacing = replacing && S_ISREG(live.st_mode);
    // Nobody else may read the temporary until it has its final mode,
    // except where the umask is to decide that mode.
    const bool underUmask = !replacing && mode_.kind == ReplaceMode::Kind::kKeepOrUmask;
    const mode_t createMode = underUmask ? 0666 : 0600;

    base::Fd fd;
    if (temporary_.empty()) {
        const size_t slash = path_.rfind('/');
        const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
        const std::string prefix = path_.substr(0, nameStart) + "." + path_.substr(nameStart) + ".";
        for (int round = 0; round < kUniqueTries && !fd; ++round) {
            std::string candidate = prefix + UniqueSuffix();
            fd.Reset(CreateExclusive(candidate, kind_, createMode));
            if (fd) temporary_ = std::move(candidate);
            if (!fd && errno != EEXIST) return false;
        }
        if (!fd) return false;
    } else {
        // A temporary a failed run left behind (or something planted at its
        // name) goes; ours is made afresh.
        UnlinkPath(temporary_, kind_);
        fd.Reset(CreateExclusive(temporary_, kind_, createMode));
        if (!fd) return false;
    }
    created_ = true;

    if (replacing) {
        // Owner first: a change of owner may clear set-id bits the mode then
        // restores. A caller that is not root (or an owner this process
        // cannot name) cannot give the file away: it keeps it as its own.
        if (::fchown(fd.Get(), live.st_uid, live.st_gid) != 0 && errno != EPERM && errno != EINVAL) return false;
        mode_t mode = mode_.kind == ReplaceMode::Kind::kExactly ? mode_.mode : live.st_mode & 07777;
        if (::fchmod(fd.Get(), mode) != 0) return false;
    } else if (!underUmask && ::fchmod(fd.Get(), mode_.mode) != 0) {
        return false;
    }
    FILE* fp = ::fdopen(fd.Get(), "w");
    if (fp == nullptr) return false;
    fd.Release();
    stream_.Reset(fp);
    return true;
}

int Replacement::Descriptor() const { return stream_ ? ::fileno(stream_.Get()) : -1; }

bool Replacement::Write(std::string_view bytes) {
    if (!stream_) return false;
    return bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), stream_.Get()) == bytes.size();
}

Replacement::Finished Replacement::Finish() {
    if (!stream_) return Finished::kFlushFailed;
    Finished finished = Finished::kDone;
    if (std::fflush(stream_.Get()) != 0 || std::ferror(stream_.Get())) {
        finished = Finished::kFlushFailed;
    } else if (durability_ == Durability::kSynced && ::fsync(::fileno(stream_.Get())) != 0) {
        finished = Finished::kSyncFailed;
    }
    if (stream_.Close() != 0 && finished == Finished::kDone) finished = Finished::kCloseFailed;
    finished_ = finished == Finished::kDone;
    return finished;
}

bool Replacement::Rename() {
    if (durability_ == Durability::kSynced) return RenameAndSyncFolder(temporary_.c_str(), path_.c_str(), kind_) == 0;
    return (kind_ == PathKind::kAppliance ? platform::Rename(temporary_.c_str(), path_.c_str())
                                          : ::rename(temporary_.c_str(), path_.c_str())) == 0;
}

bool Replacement::PlaceNew() {
    const int linked = kind_ == PathKind::kAppliance ? Link(temporary_.c_str(), path_.c_str())
                                                     : ::link(temporary_.c_str(), path_.c_str());
    if (linked != 0) {
        if (onFailure_ == OnFailure::kRemoveTemporary) RemoveTemporary();
        return false;
    }
    RemoveTemporary();
    if (durability_ == Durability::kSynced) SyncFolder(Mapped(path_, kind_));
    return true;
}

bool Replacement::Commit() {
    if (Finish() != Finished::kDone) return false;
    if (Rename()) return true;
    if (onFailure_ == OnFailure::kRemoveTemporary) RemoveTemporary();
    return false;
}

void SyncFolderOf(const char* path, PathKind kind) {
    KeepErrno keep;
    SyncFolder(Mapped(path, kind));
}

int RenameAndSyncFolder(const char* from, const char* to, PathKind kind) {
    int renamed = kind == PathKind::kAppliance ? Rename(from, to) : ::rename(from, to);
    if (renamed != 0) return renamed;
    KeepErrno keep;
    SyncFolder(Mapped(to, kind));
    return 0;
}

bool ReplaceWhole(const std::string& path, std::string_view content, ReplaceMode mode, PathKind kind,
                  Durability durability) {
    Replacement replacement(path, path + ".tmp", mode, Replacement::OnFailure::kRemoveTemporary, kind, durability);
    return replacement.Create() && replacement.Write(content) && replacement.Commit();
}

}  // namespace velq::platform
