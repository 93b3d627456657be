// The commit of a user request and the recovery of one that was stopped.
//
// The line operations of every other writer of these files use the same
// ".tmp" names as a request's temporaries, so a commit keeps nothing of its
// own under them once it has begun. Its record, per file it renames:
//   ".old"  the live file as the commit found it (a second link);
//   ".new"  the request's version of the file, kept until the commit ends;
//   ".next" a second link of ".new" that the rename moves over the live
//           file: while it is there, that file has not been renamed.
// The renames begin only when every file has all three, so a record
// without its ".old" links is one whose renames never began.
#include "sdk/velquser/commit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "lib/c_boundary.hpp"
#include "lib/fail.hpp"
#include "platform/fs.hpp"
#include "platform/replace.hpp"
#include "sdk/step_points.hpp"
#include "sdk/velquser/operations.hpp"
#include "velq/account.h"
#include "velq/errors.h"
#include "velq/file.h"
#include "velq/password.h"
#include "velq/syslog.h"
#include "velq/user_set.h"

namespace velq::account::userset {
namespace {

struct TmpFile {
    const char* temporary;
    const char* live;
    const char* removeMessage;
};

// The commit order: the password file last, so that a user is never in it
// before the lines of the other files that name the user.
constexpr TmpFile kTmpFiles[] = {
    {SZF_SMBCONF_TMP, SZF_SMB_CONF, "velquser: SDKIRemoveTmpFiles(): remove(SZF_SMBCONF_TMP) failed\n"},
    {SZF_SMBPASSWD_TMP, SZF_SMBPASSWD, "velquser: SDKIRemoveTmpFiles(): remove(SZF_SMBPASSWD_TMP) failed\n"},
    {SZF_GROUP_TMP, SZF_GROUP, "velquser: SDKIRemoveTmpFiles(): remove(SZF_GROUP_TMP) failed\n"},
    {SZF_SHADOW_TMP, SZF_SHADOW, "velquser: SDKIRemoveTmpFiles(): remove(SZF_PASSWD_TMP) failed\n"},
    {SZF_PASSWD_TMP, SZF_PASSWD, "velquser: SDKIRemoveTmpFiles(): remove(SZF_PASSWD_TMP) failed\n"},
};

struct Names {
    explicit Names(const TmpFile& file)
        : live(file.live),
          temporary(file.temporary),
          saved(live + ".old"),
          version(live + ".new"),
          waiting(live + ".next") {}
    std::string live;
    std::string temporary;
    std::string saved;
    std::string version;
    std::string waiting;
};

std::vector<Names> AllNames() {
    std::vector<Names> names;
    for (const TmpFile& file : kTmpFiles) names.emplace_back(file);
    return names;
}

bool Exists(const std::string& path) {
    struct stat st {};
    return platform::Lstat(path.c_str(), &st) == 0;
}

bool Later(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// The live file is still the file `same` names, and nothing was written into
// it after `mark` last changed: a writer that appends in place keeps the
// file, but not its modification time.
bool Unchanged(const std::string& live, const std::string& same, const std::string& mark) {
    struct stat file {};
    struct stat other {};
    struct stat marked {};
    if (platform::Lstat(live.c_str(), &file) != 0 || platform::Lstat(same.c_str(), &other) != 0 ||
        platform::Lstat(mark.c_str(), &marked) != 0) {
        return false;
    }
    return file.st_dev == other.st_dev && file.st_ino == other.st_ino && !Later(file.st_mtim, marked.st_ctim);
}

bool RemoveIfPresent(const std::string& path) { return platform::Unlink(path.c_str()) == 0 || errno == ENOENT; }

// New names and renames reach the disk before the next step counts on them.
void SyncFolders() {
    std::set<std::string> folders;
    for (const TmpFile& file : kTmpFiles) {
        std::string live(file.live);
        if (folders.insert(live.substr(0, live.rfind('/'))).second) platform::SyncFolderOf(file.live);
    }
}

// A file's ".old" link goes before its ".new": a record that has lost one
// reads as one whose renames never began, which is true of a record being
// removed.
void RemoveRecord(const Names& names) {
    RemoveIfPresent(names.waiting);
    RemoveIfPresent(names.saved);
    RemoveIfPresent(names.version);
}

}  // namespace

int SDKIRemoveTmpFiles() {
    int result = 0;
    for (const TmpFile& file : kTmpFiles) {
        if (!RemoveIfPresent(file.temporary)) {
            VELQSysLog(LOG_ERR, "%s", file.removeMessage);
            VLIBErrSet(ERR_WRITE_FAILED);
            result = -1;
        }
    }
    return result;
}

int SDKIRenameTmpFiles() {
    std::vector<Names> commit;
    for (const TmpFile& file : kTmpFiles) {
        if (Exists(file.temporary)) commit.emplace_back(file);
    }
    auto abandon = [&commit](int line, const char* what) {
        for (const Names& names : commit) RemoveRecord(names);
        SDKIRemoveTmpFiles();
        return Fail(ERR_RENAME_FAILED, kSource, line, what);
    };
    for (const Names& names : commit) {
        if (platform::Rename(names.temporary.c_str(), names.version.c_str()) != 0) {
            return abandon(__LINE__, "a temporary file could not be kept for the commit");
        }
    }
    StepReached("commit-record");
    for (const Names& names : commit) {
        if (platform::Link(names.version.c_str(), names.waiting.c_str()) != 0 ||
            platform::Link(names.live.c_str(), names.saved.c_str()) != 0) {
            return abandon(__LINE__, "save of a live file failed");
        }
    }
    SyncFolders();
    for (size_t i = 0; i < commit.size(); ++i) {
        const std::string point = "rename-" + std::to_string(i + 1);
        StepReached(point.c_str());
        if (StepFails(point.c_str()) || VLIBSysRename(commit[i].waiting.c_str(), commit[i].live.c_str()) != 0) {
            // Put the files renamed so far back, so that the three password
            // files keep agreeing.
            for (size_t j = i; j-- > 0;) VLIBSysRename(commit[j].saved.c_str(), commit[j].live.c_str());
            SyncFolders();
            return abandon(__LINE__, "rename of a temporary file failed");
        }
    }
    SyncFolders();
    StepReached("renamed");
    for (const Names& names : commit) RemoveRecord(names);
    return 0;
}

namespace {

enum class FileState {
    kWaiting,         // not renamed yet, the live file still the one the commit started from
    kWaitingChanged,  // not renamed, and since replaced (or its new version lost): no finish
    kRenamed,         // renamed, and left as the commit made it
    kRenamedChanged,  // renamed, and changed since by another writer
};

struct Pending {
    const Names* names;
    FileState state;
    std::string from;  // what a finish renames over the live file
};

// The files of a record made by this library.
std::vector<Pending> ReadRecord(const std::vector<Names>& all, bool* begun) {
    std::vector<Pending> pending;
    for (const Names& names : all) {
        if (!Exists(names.version)) continue;
        if (!Exists(names.saved)) *begun = false;
        // The request's version was last changed when ".next" was linked to
        // it; the file found was, when its rename took its name away.
        if (Exists(names.waiting)) {
            const bool unchanged = Unchanged(names.live, names.saved, names.version);
            pending.push_back({&names, unchanged ? FileState::kWaiting : FileState::kWaitingChanged, names.waiting});
        } else {
            const bool unchanged = Unchanged(names.live, names.version, names.saved);
            pending.push_back({&names, unchanged ? FileState::kRenamed : FileState::kRenamedChanged, {}});
        }
    }
    return pending;
}

// The record an earlier version of this library made: ".old" links, and the
// temporaries still under their ".tmp" names until renamed. A file renamed
// by the commit cannot be told from one replaced since; the renames went in
// the commit order, so a temporary gone while an earlier one still waits was
// taken by another writer.
std::vector<Pending> ReadEarlierRecord(const std::vector<Names>& all) {
    std::vector<Pending> pending;
    bool earlierWaits = false;
    for (const Names& names : all) {
        const bool saved = Exists(names.saved);
        if (Exists(names.temporary)) {
            const bool untouched = !saved || Unchanged(names.live, names.saved, names.temporary);
            pending.push_back({&names, untouched ? FileState::kWaiting : FileState::kWaitingChanged, names.temporary});
            earlierWaits = true;
        } else if (saved) {
            pending.push_back({&names, earlierWaits ? FileState::kWaitingChanged : FileState::kRenamed, {}});
        }
    }
    return pending;
}

}  // namespace

int SDKIRecoverStoppedCommit() {
    const std::vector<Names> all = AllNames();
    bool record = false;
    bool earlier = true;
    for (const Names& names : all) {
        if (Exists(names.version)) earlier = false;
        record = record || Exists(names.version) || Exists(names.saved);
    }
    bool begun = true;
    std::vector<Pending> pending;
    if (record) pending = earlier ? ReadEarlierRecord(all) : ReadRecord(all, &begun);

    int result = 0;
    if (record && begun) {
        bool finish = true;
        std::string changed;
        for (const Pending& file : pending) {
            if (file.state == FileState::kWaitingChanged) finish = false;
            if (file.state == FileState::kWaitingChanged || file.state == FileState::kRenamedChanged) {
                changed += (changed.empty() ? "" : ", ") + file.names->live;
            }
        }
        if (finish) {
            bool waiting = false;
            for (const Pending& file : pending) waiting = waiting || file.state == FileState::kWaiting;
            if (waiting) {
                VELQSysLog(LOG_ERR, "%s(%d): finishing the renames of a request that was stopped", kSource, __LINE__);
            }
            for (const Pending& file : pending) {
                if (file.state != FileState::kWaiting) continue;
                if (VLIBSysRename(file.from.c_str(), file.names->live.c_str()) != 0) {
                    result =
                        Fail(ERR_RENAME_FAILED, kSource, __LINE__, "a request that was stopped could not be finished");
                    break;
                }
            }
        } else {
            // The files another writer replaced keep that writer's change;
            // the others return to what the request found.
            VELQSysLog(LOG_ERR, "%s(%d): putting back a request that was stopped, since %s changed after it stopped",
                       kSource, __LINE__, changed.c_str());
            for (const Pending& file : pending) {
                if (file.state != FileState::kRenamed) continue;
                if (VLIBSysRename(file.names->saved.c_str(), file.names->live.c_str()) != 0) {
                    result =
                        Fail(ERR_RENAME_FAILED, kSource, __LINE__, "a request that was stopped could not be put back");
                    break;
                }
            }
        }
        SyncFolders();
    }
    if (result != 0) return result;
    for (const Names& names : all) RemoveRecord(names);
    // The temporaries are no record of this library's: a writer inside a
    // request (the network-backup step) finds the request's own there.
    if (record && earlier) SDKIRemoveTmpFiles();
    return 0;
}

}  // namespace velq::account::userset

using velq::CatchOutOfMemory;
namespace account = velq::account::userset;

extern "C" int SDKIRenameTmpFiles(void) {
    return CatchOutOfMemory(-1, [&] { return account::SDKIRenameTmpFiles(); });
}

extern "C" int SDKIRemoveTmpFiles(void) {
    return CatchOutOfMemory(-1, [&] { return account::SDKIRemoveTmpFiles(); });
}

extern "C" int SDKIRecoverStoppedCommit(void) {
    return CatchOutOfMemory(-1, [&] { return account::SDKIRecoverStoppedCommit(); });
}
