// Writing local groups: the choice of a free group id, the group writer,
// and the member list of the smmsp group.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/malloc_owner.hpp"
#include "base/scope_guard.hpp"
#include "base/text.hpp"
#include "lib/c_boundary.hpp"
#include "lib/container_owner.hpp"
#include "lib/rewrite.hpp"
#include "platform/fs.hpp"
#include "sdk/account_files.hpp"
#include "sdk/groups.hpp"
#include "sdk/velquser/commit.hpp"
#include "velq/account.h"
#include "velq/errors.h"
#include "velq/file.h"
#include "velq/lock.h"
#include "velq/strlist.h"
#include "velq/syslog.h"
#include "velq/unicode.h"

namespace velq::account {
namespace {

// Prefix of every log message written by the smmsp member writer below.
constexpr const char* kSource = "sdk/velqgrp";
constexpr const char* kSmmsp = "smmsp";
// The smmsp line is found by the key "smmsp:x:25:", so its gid field must be exactly this number.
constexpr int kSmmspGid = 25;
// Token that marks the index comment line; GetFreeGid keeps the next id to try in that line.
constexpr const char* kGidMarker = "_@GID__INDEX@_";
// Ids for new groups come from 65536 through 196607 inclusive, so the walk can try at most 131072
// ids.
constexpr int kFirstFreeGid = 0x10000;
constexpr int kLastFreeGid = 0x2FFFF;

// Builds "#$" + marker + "$" + next + "$\n"; GetFreeGid splits it back on "#$" and then "$". With
// next 65537 the number token is "65537".
std::string IndexLine(int next) { return "#$" + std::string(kGidMarker) + "$" + std::to_string(next) + "$\n"; }

// Steps one id forward and wraps at the end of the range: 65536 gives 65537, and 196607 gives
// 65536.
int NextGid(int gid) { return gid >= kLastFreeGid ? kFirstFreeGid : gid + 1; }

// Calls visit(name, gid field) for every line of the file but comments,
// whether the group readers take it for a group or not (a line without its
// member field, a last line without LF, a damaged extended line): a name or
// id on such a line is still in the file. False when the file cannot be
// read to its end.
template <typename Visit>
bool ForEachGroupLine(Visit visit) {
    // The file is only opened, never created; a missing group file fails with ERR_OPEN_FAILED.
    platform::File file = file::OpenExisting(SZF_GROUP);
    if (!file) {
        VLIBErrSet(ERR_OPEN_FAILED);
        return false;
    }
    base::MallocPtr<char> buffer;
    size_t capacity = 0;
    for (;;) {
        // The buffer is handed to getline, which may grow it, and is taken back right after, so
        // the block is freed on every exit.
        char* raw = buffer.release();
        ssize_t n = ::getline(&raw, &capacity, file.Get());
        buffer.reset(raw);
        // getline returns -1 both at end of file and on error; ferror below tells the two apart.
        if (n < 0) break;
        std::string_view line(raw, static_cast<size_t>(n));
        // Only one trailing LF is cut, so a last line without LF is visited whole.
        if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
        size_t first = line.find_first_not_of(" \t");
        // Blank lines, lines of spaces and tabs, and lines whose first non-blank character is '#'
        // are skipped; the index line is one of these.
        if (first == std::string_view::npos || line[first] == '#') continue;
        std::string_view fields[3];
        size_t count = SplitFieldsInto(line, ':', fields, 3);
        // When fewer than three fields come back, the visitor gets an empty gid field and still
        // sees the name.
        visit(fields[0], count >= 3 ? fields[2] : std::string_view());
    }
    if (std::ferror(file.Get())) {
        VLIBErrSet(ERR_READ_FAILED);
        return false;
    }
    return true;
}

// The ids the lines of the file carry.
std::optional<std::unordered_set<int64_t>> GidsInUse() {
    std::unordered_set<int64_t> gids;
    bool read = ForEachGroupLine([&gids](std::string_view, std::string_view gidField) {
        // A gid field that does not parse as a number from 0 to UINT32_MAX adds nothing. The set
        // holds int64_t so every value in that range fits.
        if (std::optional<int64_t> gid = ParseDecimal(base::Trim(gidField), 0, UINT32_MAX)) gids.insert(*gid);
    });
    if (!read) return std::nullopt;
    return gids;
}

// True when a line of the file carries the name, compared as the group
// readers compare names (without regard to case); nothing when the file
// cannot be read.
std::optional<bool> GroupNameTaken(const char* name) {
    bool taken = false;
    bool read = ForEachGroupLine([&](std::string_view lineName, std::string_view) {
        // After the first match, comparing stops, but reading goes on to the end so that a read
        // error is still reported.
        if (!taken && GroupNamesEqual(std::string(lineName).c_str(), name)) taken = true;
    });
    if (!read) return std::nullopt;
    return taken;
}

}  // namespace

int GetFreeGid() {
    int start = kFirstFreeGid;
    std::optional<std::string> indexLine;
    {
        // The scope closes the file before GidsInUse opens it again.
        platform::File file = file::OpenExisting(SZF_GROUP);
        if (!file) {
            VLIBErrSet(ERR_OPEN_FAILED);
            return -1;
        }
        char piece[256];
        // A line longer than 255 bytes comes in several pieces; each piece is searched on its own.
        while (std::fgets(piece, sizeof piece, file.Get()) != nullptr) {
            if (std::strchr(piece, '#') == nullptr) continue;
            // The tokenizer works through a copy, so piece stays as read and can serve as the
            // exact text to replace.
            std::string copy(piece);
            char* cursor = copy.data();
            char* token = VLIBStrTok(&cursor, "#$");
            if (token == nullptr || std::strcmp(token, kGidMarker) != 0) continue;
            char* number = VLIBStrTok(&cursor, "$");
            // An index outside the range, or no number, starts the range over.
            std::optional<int64_t> value =
                number != nullptr ? ParseDecimal(number, kFirstFreeGid, kLastFreeGid) : std::nullopt;
            // Each index line found overrides the earlier ones, so the last one in the file
            // decides the start.
            start = value ? static_cast<int>(*value) : kFirstFreeGid;
            // The piece keeps its LF, so the replacement below swaps the whole line.
            indexLine = piece;
        }
    }
    // The ids are read after the index, in a second pass over the file; a failed read keeps the
    // error ForEachGroupLine set.
    std::optional<std::unordered_set<int64_t>> used = GidsInUse();
    if (!used) return -1;
    int gid = start;
    // With start 65540 and 65540 and 65541 in use, the walk returns 65542. Coming back to start
    // means all 131072 ids are taken.
    while (used->contains(gid)) {
        gid = NextGid(gid);
        if (gid == start) {
            VLIBErrSet(ERR_NO_FREE_GID);
            return -1;
        }
    }
    // The index moves past the id handed out, so the next call starts after it: gid 196607 stores
    // 65536.
    std::string next = IndexLine(NextGid(gid));
    if (indexLine) {
        if (VLIBFileReplaceSubStr(SZF_GROUP, indexLine->c_str(), next.c_str()) < 0) return -1;
    } else {
        // Without this, the added line would end in two LFs.
        next.pop_back();  // the line operations add the LF
        if (VLIBFileAddLine(SZF_GROUP, nullptr, next.c_str(), OP_ADD_AFTER) <= 0) return -1;
    }
    // The id is returned even though the index line now names the id after it.
    return gid;
}

// ---- The group writer ----

namespace {

// For name "staff", gid 65536 and joined "ann,bob" the result is "staff:x:65536:nobody,ann,bob,"
// followed by kPlaceholder. With no members it is "staff:x:65536:nobody," followed by
// kPlaceholder.
std::string GroupLine(std::string_view name, int gid, std::string_view joined) {
    std::string line(name);
    line += ":x:" + std::to_string(gid) + ":nobody,";
    if (!joined.empty()) line.append(joined).push_back(',');
    return line + kPlaceholder;
}

// Adds type, default name and attribute as three more colon-separated fields after the member
// field.
std::string ExtendedLine(std::string_view name, int gid, std::string_view joined, int type, std::string_view defname,
                         unsigned long attr) {
    return GroupLine(name, gid, joined) + ":" + std::to_string(type) + ":" + std::string(defname) + ":" +
           std::to_string(attr);
}

// The record's members joined as they go into the member field.
std::optional<std::string> JoinRecord(const VELQGROUP& record) {
    // A record whose first member is null or empty yields an empty string, and no member is
    // written.
    if (record.rgszMember[0] == nullptr || *record.rgszMember[0] == '\0') return std::string();
    size_t words = 1;
    while (record.rgszMember[words - 1] != nullptr) ++words;
    std::vector<char> buffer(492 + 493 * words);
    int joined = JoinMemberList(record.rgszMember, buffer.data(), static_cast<int>(buffer.size()));
    // A result below -1 is taken as the needed size, negated. For -3000 the buffer becomes 3000
    // bytes and the join runs once more.
    if (joined < -1) {
        buffer.assign(static_cast<size_t>(-static_cast<int64_t>(joined)), '\0');
        joined = JoinMemberList(record.rgszMember, buffer.data(), static_cast<int>(buffer.size()));
    }
    // A join still negative after the retry is reported by the caller as out of memory.
    if (joined < 0) return std::nullopt;
    return std::string(buffer.data(), static_cast<size_t>(joined));
}

// A null oldName adds a new group; otherwise the line of oldName is rewritten. GroupSet calls this
// under the account-file locks.
int GroupSetLocked(const char* oldName, const VELQGROUP& record) {
    const char* newName = record.szName;
    if (!IsGroupName(newName)) {
        VELQSysLog(LOG_ERR, "velqgrp: VELQGroupSet(): BlVLIBIsGroupName(szNewName) failed\t\t\t   szNewName=%s",
                   newName != nullptr ? newName : "(null)");
        VLIBErrSet(ERR_BAD_GROUP_NAME);
        return -1;
    }
    bool sameName = false;
    if (oldName != nullptr) {
        // -2 is the compare's failure value. 0 means the names match without regard to case, so
        // renaming "Staff" to "staff" does not find its own line taken.
        int order = VLIBUnicodeUTF8StrCaseCmp(oldName, newName);
        if (order == -2) {
            VELQSysLog(LOG_ERR,
                       "velqgrp: VELQGroupSet(): VLIBUnicodeUTF8StrCaseCmp(szName, szNewName) failed\t\t\t"
                       "    szName=%s, szNewName=%s",
                       oldName, newName);
            return -1;
        }
        sameName = order == 0;
    }
    std::optional<bool> taken = sameName ? std::optional<bool>(false) : GroupNameTaken(newName);
    // When the file cannot be read, ERR_GROUP_EXISTS is not set, and the read error stays as the
    // reason.
    if (!taken || *taken) {
        VELQSysLog(LOG_ERR,
                   "velqgrp: VELQGroupSet(): group exists!! or\t\t\t    PgrpVLIBGetLocalGrName(szName) failed, "
                   "szName=%s",
                   oldName != nullptr ? oldName : "(null)");
        if (taken) VLIBErrSet(ERR_GROUP_EXISTS);
        return -1;
    }
    // Members are joined before any write, so a failure here leaves the files untouched.
    std::optional<std::string> joined = JoinRecord(record);
    if (!joined) {
        VELQSysLog(LOG_ERR, "velqgrp: VELQGroupSet(): malloc() failed");
        VLIBErrSet(ERR_OUT_OF_MEMORY);
        return -1;
    }

    if (oldName == nullptr) {
        // GetFreeGid has already rewritten the index line when it returns.
        int gid = GetFreeGid();
        if (gid < 0) {
            VELQSysLog(LOG_ERR, "velqgrp: VELQGroupSet(): GROUPIGetFreeGid() failed");
            // This replaces whatever error GetFreeGid set.
            VLIBErrSet(ERR_NO_FREE_GID);
            return -1;
        }
        std::string line = GroupLine(newName, gid, *joined);
        if (VLIBFileAddLine(SZF_GROUP, nullptr, line.c_str(), OP_ADD_AFTER) <= 0) {
            VELQSysLog(LOG_ERR, "velqgrp: VELQGroupSet(): VLIBFileAddLine() failed \t\t\t\t   szFullStr=%s",
                       line.c_str());
            VLIBErrSet(ERR_WRITE_FAILED);
            return -1;
        }
        return 1;
    }

    // The old line's type, default name, attribute and gid are copied out before any write.
    VLIB_GROUP* old = LocalGrName(oldName);
    if (old == nullptr) {
        VELQSysLog(LOG_ERR, "velqgrp: VELQGroupSet(): no such group!!");
        VLIBErrSet(ERR_NO_SUCH_GROUP);
        return -1;
    }
    const int gid = static_cast<int>(old->gr_gid);
    const int type = old->gr_type;
    const std::string defname = old->gr_defname != nullptr ? old->gr_defname : "";
    const unsigned long attr = old->gr_attr;
    // A group whose gid is kUsersGid reports success, but neither its line nor smb.conf is
    // changed.
    if (old->gr_gid == kUsersGid) return 1;

    const bool recreate = (type & VELQ_GRTYPE_RECREATE) != 0;
    // Only a recreate group that keeps its name holds on to its extended fields, with OWN_NAME
    // added. Any other case writes a plain line, which drops type, default name and attribute.
    std::string line = recreate && sameName
                           ? ExtendedLine(newName, gid, *joined, type | VELQ_GRTYPE_OWN_NAME, defname, attr)
                           : GroupLine(newName, gid, *joined);
    // Matches the old line by its start, without regard to case, for example "Staff:x:65540:".
    std::string key = std::string(oldName) + ":x:" + std::to_string(gid) + ":";
    if (VLIBFileSetLine(SZF_GROUP, key.c_str(), line.c_str(), OP_CASELESS) < 1) {
        VELQSysLog(LOG_ERR,
                   "velqgrp: VELQGroupSet(): VLIBFileSetLine() failed!! \t\t\t\t\t   szKeyword=%s, szFullStr=%s",
                   key.c_str(), line.c_str());
        VLIBErrSet(ERR_WRITE_FAILED);
        return -1;
    }
    // Renaming a recreate group adds a new group under its default name: a fresh gid, no members,
    // the same type without OWN_NAME. Renaming "staff" (default "staff") to "team" leaves a "team"
    // line and a new "staff" line.
    if (recreate && !sameName) {
        int newGid = GetFreeGid();
        if (newGid < 0) {
            VELQSysLog(LOG_ERR, "velqgrp: VELQGroupSet(): GROUPIGetFreeGid() failed");
            VLIBErrSet(ERR_NO_FREE_GID);
            return -1;
        }
        std::string copy = ExtendedLine(defname, newGid, "", type & ~VELQ_GRTYPE_OWN_NAME, defname, attr);
        if (VLIBFileAddLine(SZF_GROUP, nullptr, copy.c_str(), OP_ADD_AFTER) < 1) {
            VELQSysLog(LOG_ERR, "velqgrp: VELQGroupSet(): VLIBFileAddLine() failed!! \t\t\t\t\t   szFullStr=%s",
                       copy.c_str());
            VLIBErrSet(ERR_WRITE_FAILED);
            return -1;
        }
    }
    // Every "@old" text in the smb configuration becomes "@new".
    std::string oldRef = "@" + std::string(oldName);
    std::string newRef = "@" + std::string(newName);
    if (VLIBFileReplaceSubStr(SZF_SMB_CONF, oldRef.c_str(), newRef.c_str()) < 0) {
        VELQSysLog(LOG_ERR,
                   "velqgrp: VELQGroupSet(): VLIBFileReplaceSubStr() failed!! \t\t\t\t\t   szOldGroup=%s, "
                   "szNewGroup=%s",
                   oldName, newName);
        // The replace's own error is left as it is, and no group error is set.
        return -1;
    }
    return 1;
}

}  // namespace

int GroupSet(int scope, int kind, const char* oldName, const VELQGROUP* record) {
    // scope must lie from VELQ_SCOPE_ALL to VELQ_SCOPE_BOTH, kind must be VELQ_KIND_RECORD, and a
    // record is required.
    if (scope < VELQ_SCOPE_ALL || scope > VELQ_SCOPE_BOTH || kind != VELQ_KIND_RECORD || record == nullptr) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    ListOwner list(1024);
    if (!list) {
        VELQSysLog(LOG_ERR, "velqgrp: VELQGroupSet(): PslVLIBSzListAlloc() failed");
        VLIBErrSet(ERR_OUT_OF_MEMORY);
        return -1;
    }
    if (VLIBUnicodeOpenCollator() == -1) {
        VELQSysLog(LOG_ERR, "velqgrp: VELQGroupSet(): VLIBUnicodeOpenCollator() failed");
        return -1;
    }
    // The guard closes the collator on every return after this point, a lock failure included.
    base::ScopeGuard closeCollator([] { VLIBUnicodeCloseCollator(); });
    // The lock covers the passwd, group and smb locks, the same set the smmsp writer takes.
    LockHold lock(LOCK_PW | LOCK_GR | LOCK_SMB);
    if (!lock.Take(VLIB_LOCK_EX)) {
        VELQSysLog(LOG_ERR, "velqgrp: VELQGroupSet(): ErrVLIBFileLock() failed");
        VLIBErrSet(ERR_LOCK_FAILED);
        return -1;
    }
    // A stopped commit is finished first; if that fails, nothing is written.
    int result = userset::SDKIRecoverStoppedCommit() < 0 ? -1 : GroupSetLocked(oldName, *record);
    // A failed unlock turns the result into -1 even when the group was written.
    if (lock.Release() != 0) {
        VELQSysLog(LOG_ERR, "velqgrp: VELQGroupSet(): VLIBErrVLIBFileUnlock() failed!!");
        VLIBErrSet(ERR_UNLOCK_FAILED);
        return -1;
    }
    return result;
}

// ---- The smmsp group ----

int SmmspGroupSet(const char* oldName, const char* newName, int op) {
    const char* kOperation = "VELQSmmspGroupSet";
    // ADD needs newName, RENAME needs both names, and REMOVE needs oldName; the other name is
    // ignored.
    bool valid = (op == VELQ_SMMSP_ADD && newName != nullptr) ||
                 (op == VELQ_SMMSP_RENAME && oldName != nullptr && newName != nullptr) ||
                 (op == VELQ_SMMSP_REMOVE && oldName != nullptr);
    if (!valid) {
        VELQSysLog(LOG_ERR, "%s %s(%d) : bad parameters", kSource, kOperation, __LINE__);
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    // The name becomes a member of the line: anything but a user name (a
    // comma, a line break) would write members or lines of its own.
    if (newName != nullptr && op != VELQ_SMMSP_REMOVE && !IsUserName(newName)) {
        VELQSysLog(LOG_ERR, "%s %s(%d) : bad user name [%s]", kSource, kOperation, __LINE__, newName);
        VLIBErrSet(ERR_INVALID_USER);
        return -1;
    }
    // The locks of every writer of the account files, so that a request
    // stopped half-way is finished before the group file is read.
    LockHold lock(LOCK_PW | LOCK_GR | LOCK_SMB);
    if (!lock.Take(VLIB_LOCK_EX)) {
        VELQSysLog(LOG_ERR, "%s %s(%d) : ErrVLIBFileLock() failed", kSource, kOperation, __LINE__);
        VLIBErrSet(ERR_LOCK_FAILED);
        return -1;
    }
    if (userset::SDKIRecoverStoppedCommit() < 0) return -1;
    ListOwner items(1024);
    if (!items) {
        VELQSysLog(LOG_ERR, "%s %s(%d) : PslVLIBSzListAlloc() failed", kSource, kOperation, __LINE__);
        return -1;
    }
    // Key of the smmsp line, "smmsp:x:25:", matched without regard to case.
    const std::string key = std::string(kSmmsp) + ":x:" + std::to_string(kSmmspGid) + ":";
    std::vector<char> line(1024, '\0');
    int got;
    // Only a too-small buffer is retried, doubling from 1024 to 2048 to 4096 and so on. The
    // INT_MAX/2 bound keeps the size within an int.
    while ((got = VLIBFileGetLine(SZF_GROUP, key.c_str(), line.data(), static_cast<int>(line.size()), 0)) < 0 &&
           VLIBErrGet() == ERR_BUF_TOO_SMALL && line.size() <= INT_MAX / 2) {
        line.assign(line.size() * 2, '\0');
    }
    // A result of zero or below, any failure of the read included, stops here with nothing
    // written.
    if (got <= 0) {
        VELQSysLog(LOG_ERR, "%s %s(%d) : VLIBFileGetLine() failed", kSource, kOperation, __LINE__);
        return -1;
    }
    // With P for kPlaceholder, "smmsp:x:25:P,ann,bob,P" splits into "smmsp:x:25:P", "ann", "bob",
    // "P"; count is 4 and the members sit at 1 and 2.
    if (VLIBStrSep(line.data(), ",", items.Address()) < 0) return -1;

    // Members live between the placeholders: the first item is the line's
    // fixed fields with the first "nobody", the last one the closing one.
    // Without them a member would land inside the fixed fields.
    const int count = items->nItem;
    const std::string opening = key + kPlaceholder;
    if (count < 2 || std::strcmp(SzVLIBSzListGet(items.Get(), 0), opening.c_str()) != 0 ||
        std::strcmp(SzVLIBSzListGet(items.Get(), count - 1), kPlaceholder) != 0) {
        VELQSysLog(LOG_ERR, "%s %s(%d) : the line has no member placeholders, left as it is: %s", kSource, kOperation,
                   __LINE__, line.data());
        VLIBErrSet(ERR_BAD_ACCOUNT_LINE);
        return -1;
    }
    int found = -1;
    if (oldName != nullptr) {
        // Only the members between the placeholders are searched; the first listing that matches
        // without regard to ASCII case is taken.
        for (int i = 1; i < count - 1; ++i) {
            if (AsciiCaseEqual(SzVLIBSzListGet(items.Get(), i), oldName)) {
                found = i;
                break;
            }
        }
    }
    // A name listed again, in any letter case, is the same member: a removed
    // or renamed member must not stay behind under its second listing.
    if (found >= 0 && op != VELQ_SMMSP_ADD) {
        // Walking back from the last member keeps the lower indexes valid while later listings are
        // removed. ADD never reaches this step.
        for (int i = items->nItem - 2; i > found; --i) {
            if (AsciiCaseEqual(SzVLIBSzListGet(items.Get(), i), oldName)) SzVLIBSzListRemove(items.Get(), i);
        }
    }
    if (op == VELQ_SMMSP_ADD || op == VELQ_SMMSP_RENAME) {
        // ADD inserts just before the closing placeholder, at index count-1. RENAME fails when
        // oldName is not a member.
        int done = op == VELQ_SMMSP_ADD ? VLIBSzListInsert(items.Address(), count - 1, newName)
                                        : (found < 0 ? -1 : VLIBSzListSet(items.Address(), found, newName));
        if (done < 0) {
            VELQSysLog(LOG_ERR, "%s %s(%d): VLIBSzListSet() failed!! szNewUserName=%s", kSource, kOperation, __LINE__,
                       newName);
            return -1;
        }
    } else if (found < 0 || SzVLIBSzListRemove(items.Get(), found) == nullptr) {
        VELQSysLog(LOG_ERR, "%s %s(%d): SzVLIBSzListRemove() failed!! szOldUserName=%s", kSource, kOperation, __LINE__,
                   oldName);
        return -1;
    }
    std::string joined;
    // The fixed first item is joined too, so the result is the whole new line.
    for (int i = 0; i < items->nItem; ++i) {
        if (i > 0) joined.push_back(',');
        joined += SzVLIBSzListGet(items.Get(), i);
    }
    if (VLIBFileSetLine(SZF_GROUP, key.c_str(), joined.c_str(), OP_CASELESS) < 1) {
        VELQSysLog(LOG_ERR, "%s %s(%d) : VLIBFileSetLine() failed!! \t\t\t   szKeyword=%s, pszFullStr=%s", kSource,
                   kOperation, __LINE__, key.c_str(), joined.c_str());
        return -1;
    }
    // Success here is 0, while GroupSet reports success as 1.
    return 0;
}

}  // namespace velq::account

using namespace velq::account;

extern "C" int VELQGroupSet(int scope, int kind, const char* szOldName, const VELQGROUP* pGroup) {
    // Each C entry point runs its C++ code inside velq::CatchOutOfMemory, with -1 as the fallback
    // value.
    return velq::CatchOutOfMemory(-1, [&] { return GroupSet(scope, kind, szOldName, pGroup); });
}

extern "C" int VELQSmmspGroupSet(const char* szOldName, const char* szNewName, int op) {
    return velq::CatchOutOfMemory(-1, [&] { return SmmspGroupSet(szOldName, szNewName, op); });
}

extern "C" int GROUPIGetFreeGid(void) {
    return velq::CatchOutOfMemory(-1, [] { return GetFreeGid(); });
}
