// Replacing a file whole, the one way every part of the system does it: the
// new content goes into a temporary in the same folder, made afresh (never
// through a link, never into anything planted at its name), is flushed and
// synced, takes the mode and owner of the file it replaces (or the mode
// stated for a file that is new), and is renamed over the file; then the
// folder is synced, so that after a power cut the name shows the old file or
// the new one, whole.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "base/fd.hpp"

namespace velq::platform {

// Who may read and write the replacement. The caller's umask never decides
// the mode of a file that exists; only KeepOrUmask lets it decide that of a
// new file.
class ReplaceMode {
public:
    // The replaced file's mode and owner; a new file gets `mode` exactly and
    // the caller as its owner.
    static constexpr ReplaceMode KeepOr(mode_t mode) { return {Kind::kKeepOr, mode}; }
    // The replaced file's mode and owner; a new file gets 0666 less the
    // umask, for files the writer knows nothing more about.
    static constexpr ReplaceMode KeepOrUmask() { return {Kind::kKeepOrUmask, 0666}; }
    // `mode` whatever the replaced file had; its owner is kept.
    static constexpr ReplaceMode Exactly(mode_t mode) { return {Kind::kExactly, mode}; }

    enum class Kind { kKeepOr, kKeepOrUmask, kExactly };
    Kind kind;
    mode_t mode;
};

// Appliance paths are taken under the simulation root and refused outside
// it, as every call of platform/fs.hpp does; host paths (the simulator's own
// state files, a tool's output) are used as they are.
enum class PathKind { kAppliance, kHost };

// Whether the content and the new name are synced to the disk. Only the
// simulator's own files skip it: a simulated appliance does not outlive a
// crash of its host (its chip image is not synced either), and its state
// files change at every simulated flash operation.
enum class Durability { kSynced, kNotSynced };

class Replacement {
public:
    enum class OnFailure { kKeepTemporary, kRemoveTemporary };

    // `temporary` is the name the system knows the temporary by (removed
    // first when a failed run left it); empty: a fresh name of our own
    // beside the file (".NAME.XXXXXX"), for folders where a fixed name could
    // be somebody else's file.
    Replacement(std::string path, std::string temporary, ReplaceMode mode, OnFailure onFailure,
                PathKind kind = PathKind::kAppliance, Durability durability = Durability::kSynced);
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;
    // Without a successful Finish: the temporary is closed and kept or
    // removed as the caller asked.
    ~Replacement();

    // Makes the temporary with its final mode and owner, before any byte is
    // written into it. false (errno set) when it cannot be made.
    bool Create();
    // The temporary's stream, and its descriptor for positioned writes (use
    // one or the other).
    FILE* Stream() const { return stream_.Get(); }
    int Descriptor() const;
    bool Write(std::string_view bytes);

    // flush, error check, fsync, close: the temporary is complete and stays
    // for a rename (RenameAndSyncFolder) that the caller may make together
    // with others. The result names the first step that failed.
    enum class Finished { kDone, kFlushFailed, kSyncFailed, kCloseFailed };
    Finished Finish();
    // The finished temporary renamed over the file and the folder synced:
    // the result of the rename. A failed rename leaves the temporary.
    bool Rename();
    // A finished temporary becomes a file that was not there: never over
    // anything that came to the name meanwhile (a link included); the
    // temporary's name is then removed. false (errno EEXIST when something
    // was there) removes the temporary when the caller asked for that.
    bool PlaceNew();
    // Finish and Rename; a failed rename removes the temporary when the
    // caller asked for that.
    bool Commit();

    const std::string& Path() const { return path_; }
    const std::string& Temporary() const { return temporary_; }

private:
    bool Open();
    bool SetModeAndOwner(int fd);
    void RemoveTemporary();

    std::string path_;
    std::string temporary_;
    ReplaceMode mode_;
    OnFailure onFailure_;
    PathKind kind_;
    Durability durability_;
    base::File stream_;
    bool created_ = false;
    bool finished_ = false;
};

// The folder that holds `path` synced, so that the names made or changed in
// it survive a power cut; best effort, errno kept.
void SyncFolderOf(const char* path, PathKind kind = PathKind::kAppliance);

// rename(2), then the folder of `to` synced so that the new name survives a
// power cut. The result (0, or -1 with errno) is that of the rename: once
// the name is changed, a failed folder sync cannot undo it.
int RenameAndSyncFolder(const char* from, const char* to, PathKind kind = PathKind::kAppliance);

// Writes a whole file through a Replacement, the temporary "<path>.tmp"
// removed on any failure. false with errno.
bool ReplaceWhole(const std::string& path, std::string_view content, ReplaceMode mode,
                  PathKind kind = PathKind::kAppliance, Durability durability = Durability::kSynced);

}  // namespace velq::platform
