// Reading local groups: the group scanner, member lists, the packed group
// record, and the rules of group names and member fields. The writer is
// sdk/velqgrp_set.cpp.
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
#include "velq/account.h"
#include "velq/errors.h"
#include "velq/file.h"
#include "velq/lock.h"
#include "velq/strlist.h"
#include "velq/syslog.h"
#include "velq/unicode.h"

namespace velq::account {
namespace {

// The largest line buffer: a line of up to 262,143 bytes with its LF and NUL.
constexpr size_t kLineLimit = 262144;
// The buffer for one group's value in the domain member file, allocated anew on every call.
constexpr size_t kDomainValueSize = 9840000;
constexpr size_t kMaxGroupNameChars = 15;

// ---- The group scanner ----

// The library-wide scanner: the open file, the line buffer and the member
// array, kept for reuse; the entry points into the buffer.
struct Scanner {
    platform::File file;
    // Owned by the scanner between reads; getline may grow or replace it.
    base::MallocPtr<char> line;  // getline's buffer
    // getline's record of the buffer size; it must stay in step with line.
    size_t capacity = 0;
    // Points into the line buffer, so it is rebuilt for each entry and is stale after the next
    // read.
    std::vector<char*> members;
    // The record every non-null LocalGr* result points to; the next scan or find overwrites it and
    // its strings.
    VLIB_GROUP entry{};
};
Scanner gScanner;

enum class Read { kLine, kEnd };

// One line with its LF into the buffer, NUL-terminated. A line longer than
// the limit, a read error or a last line without LF ends the scan.
Read ReadGroupLine(Scanner& s, size_t& length) {
    // Ownership passes to getline for the call, and the possibly moved buffer is taken back, also
    // when the read fails.
    char* raw = s.line.release();
    ssize_t n = ::getline(&raw, &s.capacity, s.file.Get());
    s.line.reset(raw);
    // Accepted lines are at most 262,143 bytes with their LF. A last line without an LF ends the
    // scan instead of being returned.
    if (n <= 0 || static_cast<size_t>(n) >= kLineLimit || raw[n - 1] != '\n') return Read::kEnd;
    length = static_cast<size_t>(n);
    return Read::kLine;
}

struct Match {
    // kAny matches every entry, kName compares with GroupNamesEqual, and kGid compares the parsed
    // gid.
    enum { kAny, kName, kGid } by = kAny;
    const char* name = nullptr;
    gid_t gid = 0;
};

// The type for a line without extended fields: 0 for gids 1 to 65534 except 31 and 100, and for
// gid 0 named "wheel"; 1 for everything else. For example, gid 500 gives 0 and gid 100 gives 1.
int DerivedType(gid_t gid, std::string_view name) {
    if (gid >= 1 && gid <= 65534 && gid != 31 && gid != kUsersGid) return 0;
    if (gid == 0 && name == "wheel") return 0;
    return 1;
}

// Cuts the text at the first of the separators, which is replaced by NUL;
// the rest after it, or nullptr when the text ended without a separator.
char* Cut(char* text, const char* separators, char* found = nullptr) {
    // For example, Cut("a,b", ",") leaves "a" and returns "b", and Cut("a", ",") returns nullptr.
    // The found character tells ':' apart from an LF.
    char* end = text + std::strcspn(text, separators);
    if (found != nullptr) *found = *end;
    if (*end == '\0') return nullptr;
    *end = '\0';
    return end + 1;
}

// The extended fields, or false when they are malformed.
bool ReadExtended(char* rest, VLIB_GROUP& entry) {
    // Exactly three fields before the LF: a type from 0 to 3, a non-empty default name, and an
    // attribute parsed with base 0. A sign or a leading space is refused, because strtoul would
    // accept them.
    std::vector<std::string_view> fields = SplitFields(std::string_view(rest, std::strcspn(rest, "\n")), ':');
    if (fields.size() != 3) return false;
    std::optional<int64_t> type = ParseDecimal(fields[0], 0, 3);
    if (!type || fields[1].empty()) return false;
    std::string attr(fields[2]);
    if (attr.empty() || attr[0] == '-' || attr[0] == '+' || attr[0] == ' ') return false;
    errno = 0;
    char* end = nullptr;
    unsigned long value = std::strtoul(attr.c_str(), &end, 0);
    if (errno != 0 || *end != '\0') return false;
    // Cut the default name in place: it ends at the next colon.
    char* defname = rest + (fields[1].data() - rest);
    defname[fields[1].size()] = '\0';
    entry.gr_type = static_cast<int>(*type);
    entry.gr_defname = defname;
    entry.gr_attr = value;
    return true;
}

// The next entry that matches, or nullptr at the end of the scan.
VLIB_GROUP* ScanNext(Scanner& s, const Match& match) {
    // Opened for each scan and closed at its end on every path out of the loop. A failure to open
    // looks like the end of the scan.
    if (VLIBUnicodeOpenCollator() == -1) return nullptr;
    VLIB_GROUP* result = nullptr;
    size_t length = 0;
    while (ReadGroupLine(s, length) == Read::kLine) {
        char* line = s.line.get();
        // A NUL byte hides the rest of the line from every C reader: no entry.
        if (std::strlen(line) != length) continue;
        char* first = line + std::strspn(line, " \t");
        // Blank lines, comments after leading blanks, and lines that start with '+' are skipped.
        if (*line == '\n' || *first == '#' || *line == '+') continue;

        char* name = line;
        char* rest = Cut(name, ":\n");
        // The name is compared before the rest is parsed, so a damaged line of another group does
        // not stop a find.
        if (match.by == Match::kName && !GroupNamesEqual(name, match.name)) continue;
        char* password = rest;
        // A missing or empty password field ends the whole scan rather than skipping the line.
        if (password == nullptr || *password == '\0') break;
        char* gidField = Cut(password, ":\n");
        if (gidField == nullptr || *gidField == '\0') continue;
        char separator = 0;
        char* memberField = Cut(gidField, ":\n", &separator);
        // Gids run from 0 to UINT32_MAX - 1; a non-numeric or out-of-range gid skips the line.
        std::optional<int64_t> gid = ParseDecimal(gidField, 0, UINT32_MAX - 1);
        if (!gid) continue;
        if (match.by == Match::kGid && static_cast<gid_t>(*gid) != match.gid) continue;
        // For example, "staff:x:50\n" ends the scan, while "staff:x:50:\n" gives a group with no
        // members, since its member field is the LF.
        if (separator != ':' || memberField == nullptr || *memberField == '\0') break;

        char memberEnd = 0;
        char* extended = Cut(memberField, ":\n", &memberEnd);
        // Only a ':' after the member field brings in extended fields.
        if (memberEnd != ':') extended = nullptr;
        VLIB_GROUP entry{};
        entry.gr_name = name;
        entry.gr_passwd = password;
        entry.gr_gid = static_cast<gid_t>(*gid);
        if (extended == nullptr) {
            entry.gr_type = DerivedType(entry.gr_gid, name);
        } else if (!ReadExtended(extended, entry)) {
            continue;
        }

        // Empty names between commas are dropped, and the array ends with nullptr as gr_mem
        // expects.
        s.members.clear();
        for (char* cursor = memberField; cursor != nullptr;) {
            char* member = cursor;
            cursor = Cut(member, ",");
            if (*member != '\0') s.members.push_back(member);
        }
        s.members.push_back(nullptr);
        entry.gr_mem = s.members.data();
        // Copied into the scanner so the result outlives this local.
        s.entry = entry;
        result = &s.entry;
        break;
    }
    VLIBUnicodeCloseCollator();
    return result;
}

int Open(Scanner& s) {
    s.file = file::OpenExisting(SZF_GROUP);
    // Opening replaces any file already open; the 64 KiB buffer is set only after a successful
    // open.
    if (s.file) std::setvbuf(s.file.Get(), nullptr, _IOFBF, 64 * 1024);
    if (!s.file) {
        VLIBErrSet(ERR_OPEN_FAILED);
        return -1;
    }
    return 0;
}

}  // namespace

int LocalGrOpen() { return Open(gScanner); }

// The next LocalGrEnt reopens the file and starts again at the first line.
void LocalGrClose() { gScanner.file.Reset(); }

VLIB_GROUP* LocalGrEnt() {
    // Opens lazily and continues from where the last call stopped. At the end it keeps returning
    // nullptr until closed.
    if (!gScanner.file && Open(gScanner) != 0) return nullptr;
    return ScanNext(gScanner, Match{});
}

VLIB_GROUP* LocalGrFind(const Match& match) {
    // A find always reopens and then closes the file, so it also ends any enumeration in progress.
    if (Open(gScanner) != 0) return nullptr;
    VLIB_GROUP* entry = ScanNext(gScanner, match);
    gScanner.file.Reset();
    return entry;
}

VLIB_GROUP* LocalGrName(const char* name) {
    if (name == nullptr) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    return LocalGrFind(Match{.by = Match::kName, .name = name});
}

VLIB_GROUP* LocalGrGid(gid_t gid) { return LocalGrFind(Match{.by = Match::kGid, .gid = gid}); }

// ---- Member lists ----

int GroupMemberListGet(const char* groupName, VLIB_SZLIST** list, const VLIB_GROUP* group) {
    // *list must already be allocated.
    if (groupName == nullptr || list == nullptr || *list == nullptr || group == nullptr) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    // Collected in a hash, so a user who is both a primary member and a listed member appears
    // once.
    HashOwner result(8192);
    if (!result) return -1;

    const gid_t gid = group->gr_gid;
    // For the group named users in any ASCII case, the passwd users whose primary gid is this
    // group's gid come first. The guest is included only when guests are supported.
    if (AsciiCaseEqual(groupName, "users")) {
        PasswdWalk walk;
        if (!walk.Opened()) {
            VLIBErrSet(ERR_OPEN_FAILED);
            return -1;
        }
        const bool guests = VELQGuestSupported() == 1;
        while (std::optional<PasswdEntry> entry = walk.Next()) {
            if (entry->gid != gid) continue;
            if (AsciiCaseEqual(entry->name, "guest") && !guests) continue;
            std::string name(entry->name);
            if (VLIBSzHashSetValue(result.Address(), name.c_str(), "") < 0) return -1;
        }
    }
    // Which members are users: the set of existing users is only ever asked
    // about the members, so only they are kept from the walk.
    std::unordered_set<std::string_view> members;
    for (char* const* member = group->gr_mem; member != nullptr && *member != nullptr; ++member) {
        if (!AsciiCaseEqual(*member, kPlaceholder)) members.insert(*member);
    }
    std::unordered_set<std::string> existing;
    PasswdWalk walk;
    if (!walk.Opened()) {
        VLIBErrSet(ERR_OPEN_FAILED);
        return -1;
    }
    while (std::optional<PasswdEntry> entry = walk.Next()) {
        // Exact, case-sensitive names, while the placeholder is matched ignoring ASCII case.
        if (members.contains(entry->name)) existing.emplace(entry->name);
    }
    // Listed members without a passwd entry are dropped.
    for (char* const* member = group->gr_mem; member != nullptr && *member != nullptr; ++member) {
        if (AsciiCaseEqual(*member, kPlaceholder) || !existing.contains(*member)) continue;
        if (VLIBSzHashSetValue(result.Address(), *member, "") < 0) return -1;
    }
    return VLIBSzHashEnumKey(result.Get(), list);
}

int DomainGroupMemberListGet(const char* groupName, VLIB_SZLIST** list, VLIB_SZHASH** seen) {
    if (groupName == nullptr) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    // About 9.8 MB on every call.
    base::MallocPtr<char> value = base::MallocOwned<char>(kDomainValueSize);
    if (!value) {
        VLIBErrSet(ERR_OUT_OF_MEMORY);
        return -1;
    }
    struct stat st {};
    // A missing member file is reported as bad parameters, and a key that is absent (result 0) as
    // no such group.
    if (platform::Stat(SZF_DOMAIN_GROUP_MEMBER, &st) != 0) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    int found =
        VLIBFileGetKeyValue(SZF_DOMAIN_GROUP_MEMBER, groupName, value.get(), static_cast<int>(kDomainValueSize), 0);
    if (found < 0) return -1;
    if (found == 0) {
        VLIBErrSet(ERR_NO_SUCH_GROUP);
        return -1;
    }
    int count = 0;
    for (std::string_view name : SplitFields(value.get(), ',')) {
        // For example, "alice,,PC1$,bob" yields alice and bob, a count of 2.
        if (name.empty() || name.find('$') != std::string_view::npos) continue;
        std::string copy(name);
        // Without a list the names are only counted. With a seen hash, names it already holds, in
        // exact text, are neither pushed nor counted, also across calls that share the hash.
        if (list != nullptr) {
            if (seen != nullptr) {
                if (SzVLIBSzHashGetValue(*seen, copy.c_str()) != nullptr) continue;
                if (VLIBSzHashSetValue(seen, copy.c_str(), "") < 0) return -1;
            }
            if (VLIBSzListPush(list, copy.c_str()) < 0) return -1;
        }
        ++count;
    }
    return count;
}

// ---- The packed group record ----

int GroupGet(int scope, int kind, const char* name, VELQGROUP* record, int size, int* needed) {
    // The scope must be ALL or include a bit of BOTH, and the kind must be a record.
    if ((scope != VELQ_SCOPE_ALL && (scope & VELQ_SCOPE_BOTH) == 0) || kind != VELQ_KIND_RECORD || name == nullptr ||
        !SizeArgumentsValid(record, size, needed)) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    constexpr size_t kWord = sizeof(char*);
    *needed = static_cast<int>(kWord);
    // Passwd is locked along with group, because members are checked against it.
    LockHold lock(LOCK_PW | LOCK_GR);
    if (!lock.Take(VLIB_LOCK_SH)) {
        VLIBErrSet(ERR_LOCK_FAILED);
        return -1;
    }
    ListOwner members(8192);
    if (!members) return -1;
    // Zeroing leaves the word after the last member pointer null.
    if (record != nullptr) std::memset(record, 0, static_cast<size_t>(size));

    std::string recordName;
    int collected = -1;
    // A local group wins. The domain is asked only when no local group exists and the scope allows
    // it; otherwise collected stays -1.
    if (VLIB_GROUP* group = LocalGrName(name)) {
        recordName = group->gr_name;
        collected = GroupMemberListGet(name, members.Address(), group);
    } else if (scope == VELQ_SCOPE_ALL || (scope & VELQ_SCOPE_DOMAIN) != 0) {
        recordName = name;
        collected = DomainGroupMemberListGet(name, members.Address(), nullptr);
    }
    if (collected < 0) {
        // Overrides any error code set by the collectors.
        VLIBErrSet(ERR_NO_SUCH_GROUP);
        return -1;
    }

    // Words grow up from the start, strings down from the end; the running
    // total keeps them apart.
    size_t total = recordName.size() + 1 + 2 * kWord;
    char* top = reinterpret_cast<char*>(record) + size;
    auto put = [&top](std::string_view text) {
        top -= text.size() + 1;
        std::memcpy(top, text.data(), text.size());
        top[text.size()] = '\0';
        return top;
    };
    // The total only grows, so once a string does not fit, none after it does. Counting continues
    // so that needed reports the full size.
    const bool fits = record != nullptr && total <= static_cast<size_t>(size);
    if (fits) record->szName = put(recordName);
    int word = 0;
    for (int i = 0; i < members->nItem; ++i) {
        std::string_view member = SzVLIBSzListGet(members.Get(), i);
        total += member.size() + 1 + kWord;
        if (record == nullptr || total > static_cast<size_t>(size)) continue;
        // The placeholder is counted in the total but never written.
        if (AsciiCaseEqual(member, kPlaceholder)) continue;
        record->rgszMember[word++] = put(member);
    }
    *needed = total > INT_MAX ? INT_MAX : static_cast<int>(total);
    // 1 when everything fit. 0 when the record is null or too small, with needed giving the size
    // required.
    return record != nullptr && total <= static_cast<size_t>(size) ? 1 : 0;
}

// ---- Group names, ids and member fields ----

bool IsGroupName(const char* name) { return IsAccountName(name, kMaxGroupNameChars); }

// For example, with members {"alice", "x,y", "ghost", "bob"} where PpwdVLIBGetLocalSpName finds
// nothing for "ghost", the result is "alice,bob". That returns 9 when size is at least 10, and -10
// otherwise.
int JoinMemberList(char* const* members, char* buffer, int size) {
    if (members == nullptr || buffer == nullptr || size <= 0) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    std::memset(buffer, 0, static_cast<size_t>(size));
    std::string joined;
    for (char* const* member = members; *member != nullptr; ++member) {
        // A comma would split the name into two members of the line.
        if (std::strchr(*member, ',') != nullptr) continue;
        // Members for which PpwdVLIBGetLocalSpName finds nothing are dropped.
        if (PpwdVLIBGetLocalSpName(*member) == nullptr) continue;
        joined.append(*member).push_back(',');
    }
    if (!joined.empty()) joined.pop_back();
    if (joined.size() + 1 > static_cast<size_t>(size)) {
        // A needed size beyond INT_MAX is reported as INT_MIN + 1.
        return joined.size() + 1 > INT_MAX ? INT_MIN + 1 : -static_cast<int>(joined.size() + 1);
    }
    // The buffer was zeroed and is at least one byte longer than the text, so the copy ends with a
    // NUL.
    std::memcpy(buffer, joined.data(), joined.size());
    return static_cast<int>(joined.size());
}

}  // namespace velq::account

using namespace velq::account;

extern "C" int VLIBLocalGrOpen(void) {
    // Each C entry point runs its operation through CatchOutOfMemory with the failure value it
    // returns.
    return velq::CatchOutOfMemory(-1, [] { return LocalGrOpen(); });
}

extern "C" PVLIB_GROUP PgrpVLIBGetLocalGrEnt(void) {
    return velq::CatchOutOfMemory(static_cast<VLIB_GROUP*>(nullptr), [] { return LocalGrEnt(); });
}

// Not wrapped, since closing only resets the scanner's file.
extern "C" void VLIBLocalGrClose(void) { LocalGrClose(); }

extern "C" PVLIB_GROUP PgrpVLIBGetLocalGrName(const char* szName) {
    return velq::CatchOutOfMemory(static_cast<VLIB_GROUP*>(nullptr), [&] { return LocalGrName(szName); });
}

extern "C" PVLIB_GROUP PgrpVLIBGetLocalGrGid(gid_t gid) {
    return velq::CatchOutOfMemory(static_cast<VLIB_GROUP*>(nullptr), [&] { return LocalGrGid(gid); });
}

extern "C" int VELQGroupGet(int scope, int kind, const char* szName, PVELQGROUP pGroup, int cbGroup, int* pcbNeeded) {
    return velq::CatchOutOfMemory(-1, [&] { return GroupGet(scope, kind, szName, pGroup, cbGroup, pcbNeeded); });
}

extern "C" int VELQGroupMemberListGet(const char* szGroup, PVLIB_SZLIST* ppList, const VLIB_GROUP* pGroup) {
    return velq::CatchOutOfMemory(-1, [&] { return GroupMemberListGet(szGroup, ppList, pGroup); });
}

extern "C" int VELQDomainGroupMemberListGet(const char* szGroup, PVLIB_SZLIST* ppList, PVLIB_SZHASH* ppHash) {
    return velq::CatchOutOfMemory(-1, [&] { return DomainGroupMemberListGet(szGroup, ppList, ppHash); });
}

extern "C" int BlVLIBIsGroupName(const char* szName) {
    // Gives 1 or 0, and 0 also when CatchOutOfMemory falls back.
    return velq::CatchOutOfMemory(0, [&] { return IsGroupName(szName) ? 1 : 0; });
}

extern "C" int GROUPIJoinMemberList(char* const* rgszMember, char* szBuf, int cbBuf) {
    return velq::CatchOutOfMemory(-1, [&] { return JoinMemberList(rgszMember, szBuf, cbBuf); });
}
