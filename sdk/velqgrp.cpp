// Local groups: the group scanner, the packed group record, member lists,
// and the group writer with its id choice.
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
#include "lib/rewrite.hpp"
#include "platform/fs.hpp"
#include "sdk/account_files.hpp"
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

constexpr const char* kSource = "sdk/velqgrp";
// The largest line buffer: a line of up to 262,143 bytes with its LF and NUL.
constexpr size_t kLineLimit = 262144;
constexpr const char* kPlaceholder = "nobody";
constexpr gid_t kUsersGid = 100;
constexpr const char* kSmmsp = "smmsp";
constexpr int kSmmspGid = 25;
constexpr const char* kGidMarker = "_@GID__INDEX@_";
constexpr int kFirstFreeGid = 0x10000;
constexpr int kLastFreeGid = 0x2FFFF;
constexpr size_t kDomainValueSize = 9840000;
constexpr size_t kMaxGroupNameChars = 15;

// Owners of a container whose block the library may move (the operations
// that grow it take its address).
struct ListOwner {
    explicit ListOwner(int size) : p(PslVLIBSzListAlloc(size)) {}
    ~ListOwner() { VLIBSzListFree(p); }
    ListOwner(const ListOwner&) = delete;
    ListOwner& operator=(const ListOwner&) = delete;
    VLIB_SZLIST* p;
};
struct HashOwner {
    explicit HashOwner(int size) : p(PshVLIBSzHashAlloc(size)) {}
    ~HashOwner() { VLIBSzHashFree(p); }
    HashOwner(const HashOwner&) = delete;
    HashOwner& operator=(const HashOwner&) = delete;
    VLIB_SZHASH* p;
};

// ---- The group scanner ----

// The library-wide scanner: the open file, the line buffer and the member
// array, kept for reuse; the entry points into the buffer.
struct Scanner {
    platform::File file;
    base::MallocPtr<char> line;  // getline's buffer
    size_t capacity = 0;
    std::vector<char*> members;
    VLIB_GROUP entry{};
};
Scanner gScanner;

enum class Read { kLine, kEnd };

// One line with its LF into the buffer, NUL-terminated. A line longer than
// the limit, a read error or a last line without LF ends the scan.
Read ReadGroupLine(Scanner& s, size_t& length) {
    char* raw = s.line.release();
    ssize_t n = ::getline(&raw, &s.capacity, s.file.Get());
    s.line.reset(raw);
    if (n <= 0 || static_cast<size_t>(n) >= kLineLimit || raw[n - 1] != '\n') return Read::kEnd;
    length = static_cast<size_t>(n);
    return Read::kLine;
}

struct Match {
    enum { kAny, kName, kGid } by = kAny;
    const char* name = nullptr;
    gid_t gid = 0;
};

int DerivedType(gid_t gid, std::string_view name) {
    if (gid >= 1 && gid <= 65534 && gid != 31 && gid != kUsersGid) return 0;
    if (gid == 0 && name == "wheel") return 0;
    return 1;
}

// Cuts the text at the first of the separators, which is replaced by NUL;
// the rest after it, or nullptr when the text ended without a separator.
char* Cut(char* text, const char* separators, char* found = nullptr) {
    char* end = text + std::strcspn(text, separators);
    if (found != nullptr) *found = *end;
    if (*end == '\0') return nullptr;
    *end = '\0';
    return end + 1;
}

// The extended fields, or false when they are malformed.
bool ReadExtended(char* rest, VLIB_GROUP& entry) {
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
    if (VLIBUnicodeOpenCollator() == -1) return nullptr;
    VLIB_GROUP* result = nullptr;
    size_t length = 0;
    while (ReadGroupLine(s, length) == Read::kLine) {
        char* line = s.line.get();
        // A NUL byte hides the rest of the line from every C reader: no entry.
        if (std::strlen(line) != length) continue;
        char* first = line + std::strspn(line, " \t");
        if (*line == '\n' || *first == '#' || *line == '+') continue;

        char* name = line;
        char* rest = Cut(name, ":\n");
        if (match.by == Match::kName && !GroupNamesEqual(name, match.name)) continue;
        char* password = rest;
        if (password == nullptr || *password == '\0') break;
        char* gidField = Cut(password, ":\n");
        if (gidField == nullptr || *gidField == '\0') continue;
        char separator = 0;
        char* memberField = Cut(gidField, ":\n", &separator);
        std::optional<int64_t> gid = ParseDecimal(gidField, 0, UINT32_MAX - 1);
        if (!gid) continue;
        if (match.by == Match::kGid && static_cast<gid_t>(*gid) != match.gid) continue;
        if (separator != ':' || memberField == nullptr || *memberField == '\0') break;

        char memberEnd = 0;
        char* extended = Cut(memberField, ":\n", &memberEnd);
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

        s.members.clear();
        for (char* cursor = memberField; cursor != nullptr;) {
            char* member = cursor;
            cursor = Cut(member, ",");
            if (*member != '\0') s.members.push_back(member);
        }
        s.members.push_back(nullptr);
        entry.gr_mem = s.members.data();
        s.entry = entry;
        result = &s.entry;
        break;
    }
    VLIBUnicodeCloseCollator();
    return result;
}

int Open(Scanner& s) {
    s.file = file::OpenExisting(SZF_GROUP);
    if (s.file) std::setvbuf(s.file.Get(), nullptr, _IOFBF, 64 * 1024);
    if (!s.file) {
        VLIBErrSet(ERR_OPEN_FAILED);
        return -1;
    }
    return 0;
}

}  // namespace

int LocalGrOpen() { return Open(gScanner); }

void LocalGrClose() { gScanner.file.Reset(); }

VLIB_GROUP* LocalGrEnt() {
    if (!gScanner.file && Open(gScanner) != 0) return nullptr;
    return ScanNext(gScanner, Match{});
}

VLIB_GROUP* LocalGrFind(const Match& match) {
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
    if (groupName == nullptr || list == nullptr || *list == nullptr || group == nullptr) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    HashOwner result(8192);
    if (result.p == nullptr) return -1;

    const gid_t gid = group->gr_gid;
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
            if (VLIBSzHashSetValue(&result.p, name.c_str(), "") < 0) return -1;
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
        if (members.contains(entry->name)) existing.emplace(entry->name);
    }
    for (char* const* member = group->gr_mem; member != nullptr && *member != nullptr; ++member) {
        if (AsciiCaseEqual(*member, kPlaceholder) || !existing.contains(*member)) continue;
        if (VLIBSzHashSetValue(&result.p, *member, "") < 0) return -1;
    }
    return VLIBSzHashEnumKey(result.p, list);
}

int DomainGroupMemberListGet(const char* groupName, VLIB_SZLIST** list, VLIB_SZHASH** seen) {
    if (groupName == nullptr) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    base::MallocPtr<char> value = base::MallocOwned<char>(kDomainValueSize);
    if (!value) {
        VLIBErrSet(ERR_OUT_OF_MEMORY);
        return -1;
    }
    struct stat st {};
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
        if (name.empty() || name.find('$') != std::string_view::npos) continue;
        std::string copy(name);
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
    if ((scope != VELQ_SCOPE_ALL && (scope & VELQ_SCOPE_BOTH) == 0) || kind != VELQ_KIND_RECORD || name == nullptr ||
        !SizeArgumentsValid(record, size, needed)) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    constexpr size_t kWord = sizeof(char*);
    *needed = static_cast<int>(kWord);
    LockHold lock(LOCK_PW | LOCK_GR);
    if (!lock.Take(VLIB_LOCK_SH)) {
        VLIBErrSet(ERR_LOCK_FAILED);
        return -1;
    }
    ListOwner members(8192);
    if (members.p == nullptr) return -1;
    if (record != nullptr) std::memset(record, 0, static_cast<size_t>(size));

    std::string recordName;
    int collected = -1;
    if (VLIB_GROUP* group = LocalGrName(name)) {
        recordName = group->gr_name;
        collected = GroupMemberListGet(name, &members.p, group);
    } else if (scope == VELQ_SCOPE_ALL || (scope & VELQ_SCOPE_DOMAIN) != 0) {
        recordName = name;
        collected = DomainGroupMemberListGet(name, &members.p, nullptr);
    }
    if (collected < 0) {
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
    const bool fits = record != nullptr && total <= static_cast<size_t>(size);
    if (fits) record->szName = put(recordName);
    int word = 0;
    for (int i = 0; i < members.p->nItem; ++i) {
        std::string_view member = SzVLIBSzListGet(members.p, i);
        total += member.size() + 1 + kWord;
        if (record == nullptr || total > static_cast<size_t>(size)) continue;
        if (AsciiCaseEqual(member, kPlaceholder)) continue;
        record->rgszMember[word++] = put(member);
    }
    *needed = total > INT_MAX ? INT_MAX : static_cast<int>(total);
    return record != nullptr && total <= static_cast<size_t>(size) ? 1 : 0;
}

// ---- Group names, ids and member fields ----

bool IsGroupName(const char* name) { return IsAccountName(name, kMaxGroupNameChars); }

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
        if (PpwdVLIBGetLocalSpName(*member) == nullptr) continue;
        joined.append(*member).push_back(',');
    }
    if (!joined.empty()) joined.pop_back();
    if (joined.size() + 1 > static_cast<size_t>(size)) {
        return joined.size() + 1 > INT_MAX ? INT_MIN + 1 : -static_cast<int>(joined.size() + 1);
    }
    std::memcpy(buffer, joined.data(), joined.size());
    return static_cast<int>(joined.size());
}

namespace {

std::string IndexLine(int next) { return "#$" + std::string(kGidMarker) + "$" + std::to_string(next) + "$\n"; }

int NextGid(int gid) { return gid >= kLastFreeGid ? kFirstFreeGid : gid + 1; }

// Calls visit(name, gid field) for every line of the file but comments,
// whether the group readers take it for a group or not (a line without its
// member field, a last line without LF, a damaged extended line): a name or
// id on such a line is still in the file. False when the file cannot be
// read to its end.
template <typename Visit>
bool ForEachGroupLine(Visit visit) {
    platform::File file = file::OpenExisting(SZF_GROUP);
    if (!file) {
        VLIBErrSet(ERR_OPEN_FAILED);
        return false;
    }
    base::MallocPtr<char> buffer;
    size_t capacity = 0;
    for (;;) {
        char* raw = buffer.release();
        ssize_t n = ::getline(&raw, &capacity, file.Get());
        buffer.reset(raw);
        if (n < 0) break;
        std::string_view line(raw, static_cast<size_t>(n));
        if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
        size_t first = line.find_first_not_of(" \t");
        if (first == std::string_view::npos || line[first] == '#') continue;
        std::string_view fields[3];
        size_t count = SplitFieldsInto(line, ':', fields, 3);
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
        platform::File file = file::OpenExisting(SZF_GROUP);
        if (!file) {
            VLIBErrSet(ERR_OPEN_FAILED);
            return -1;
        }
        char piece[256];
        while (std::fgets(piece, sizeof piece, file.Get()) != nullptr) {
            if (std::strchr(piece, '#') == nullptr) continue;
            std::string copy(piece);
            char* cursor = copy.data();
            char* token = VLIBStrTok(&cursor, "#$");
            if (token == nullptr || std::strcmp(token, kGidMarker) != 0) continue;
            char* number = VLIBStrTok(&cursor, "$");
            // An index outside the range, or no number, starts the range over.
            std::optional<int64_t> value =
                number != nullptr ? ParseDecimal(number, kFirstFreeGid, kLastFreeGid) : std::nullopt;
            start = value ? static_cast<int>(*value) : kFirstFreeGid;
            indexLine = piece;
        }
    }
    std::optional<std::unordered_set<int64_t>> used = GidsInUse();
    if (!used) return -1;
    int gid = start;
    while (used->contains(gid)) {
        gid = NextGid(gid);
        if (gid == start) {
            VLIBErrSet(ERR_NO_FREE_GID);
            return -1;
        }
    }
    std::string next = IndexLine(NextGid(gid));
    if (indexLine) {
        if (VLIBFileReplaceSubStr(SZF_GROUP, indexLine->c_str(), next.c_str()) < 0) return -1;
    } else {
        next.pop_back();  // the line operations add the LF
        if (VLIBFileAddLine(SZF_GROUP, nullptr, next.c_str(), OP_ADD_AFTER) <= 0) return -1;
    }
    return gid;
}

// ---- The group writer ----

namespace {

std::string GroupLine(std::string_view name, int gid, std::string_view joined) {
    std::string line(name);
    line += ":x:" + std::to_string(gid) + ":nobody,";
    if (!joined.empty()) line.append(joined).push_back(',');
    return line + kPlaceholder;
}

std::string ExtendedLine(std::string_view name, int gid, std::string_view joined, int type, std::string_view defname,
                         unsigned long attr) {
    return GroupLine(name, gid, joined) + ":" + std::to_string(type) + ":" + std::string(defname) + ":" +
           std::to_string(attr);
}

// The record's members joined as they go into the member field.
std::optional<std::string> JoinRecord(const VELQGROUP& record) {
    if (record.rgszMember[0] == nullptr || *record.rgszMember[0] == '\0') return std::string();
    size_t words = 1;
    while (record.rgszMember[words - 1] != nullptr) ++words;
    std::vector<char> buffer(492 + 493 * words);
    int joined = JoinMemberList(record.rgszMember, buffer.data(), static_cast<int>(buffer.size()));
    if (joined < -1) {
        buffer.assign(static_cast<size_t>(-static_cast<int64_t>(joined)), '\0');
        joined = JoinMemberList(record.rgszMember, buffer.data(), static_cast<int>(buffer.size()));
    }
    if (joined < 0) return std::nullopt;
    return std::string(buffer.data(), static_cast<size_t>(joined));
}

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
    if (!taken || *taken) {
        VELQSysLog(LOG_ERR,
                   "velqgrp: VELQGroupSet(): group exists!! or\t\t\t    PgrpVLIBGetLocalGrName(szName) failed, "
                   "szName=%s",
                   oldName != nullptr ? oldName : "(null)");
        if (taken) VLIBErrSet(ERR_GROUP_EXISTS);
        return -1;
    }
    std::optional<std::string> joined = JoinRecord(record);
    if (!joined) {
        VELQSysLog(LOG_ERR, "velqgrp: VELQGroupSet(): malloc() failed");
        VLIBErrSet(ERR_OUT_OF_MEMORY);
        return -1;
    }

    if (oldName == nullptr) {
        int gid = GetFreeGid();
        if (gid < 0) {
            VELQSysLog(LOG_ERR, "velqgrp: VELQGroupSet(): GROUPIGetFreeGid() failed");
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
    if (old->gr_gid == kUsersGid) return 1;

    const bool recreate = (type & VELQ_GRTYPE_RECREATE) != 0;
    std::string line = recreate && sameName
                           ? ExtendedLine(newName, gid, *joined, type | VELQ_GRTYPE_OWN_NAME, defname, attr)
                           : GroupLine(newName, gid, *joined);
    std::string key = std::string(oldName) + ":x:" + std::to_string(gid) + ":";
    if (VLIBFileSetLine(SZF_GROUP, key.c_str(), line.c_str(), OP_CASELESS) < 1) {
        VELQSysLog(LOG_ERR,
                   "velqgrp: VELQGroupSet(): VLIBFileSetLine() failed!! \t\t\t\t\t   szKeyword=%s, szFullStr=%s",
                   key.c_str(), line.c_str());
        VLIBErrSet(ERR_WRITE_FAILED);
        return -1;
    }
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
    std::string oldRef = "@" + std::string(oldName);
    std::string newRef = "@" + std::string(newName);
    if (VLIBFileReplaceSubStr(SZF_SMB_CONF, oldRef.c_str(), newRef.c_str()) < 0) {
        VELQSysLog(LOG_ERR,
                   "velqgrp: VELQGroupSet(): VLIBFileReplaceSubStr() failed!! \t\t\t\t\t   szOldGroup=%s, "
                   "szNewGroup=%s",
                   oldName, newName);
        return -1;
    }
    return 1;
}

}  // namespace

int GroupSet(int scope, int kind, const char* oldName, const VELQGROUP* record) {
    if (scope < VELQ_SCOPE_ALL || scope > VELQ_SCOPE_BOTH || kind != VELQ_KIND_RECORD || record == nullptr) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    ListOwner list(1024);
    if (list.p == nullptr) {
        VELQSysLog(LOG_ERR, "velqgrp: VELQGroupSet(): PslVLIBSzListAlloc() failed");
        VLIBErrSet(ERR_OUT_OF_MEMORY);
        return -1;
    }
    if (VLIBUnicodeOpenCollator() == -1) {
        VELQSysLog(LOG_ERR, "velqgrp: VELQGroupSet(): VLIBUnicodeOpenCollator() failed");
        return -1;
    }
    base::ScopeGuard closeCollator([] { VLIBUnicodeCloseCollator(); });
    LockHold lock(LOCK_PW | LOCK_GR | LOCK_SMB);
    if (!lock.Take(VLIB_LOCK_EX)) {
        VELQSysLog(LOG_ERR, "velqgrp: VELQGroupSet(): ErrVLIBFileLock() failed");
        VLIBErrSet(ERR_LOCK_FAILED);
        return -1;
    }
    int result = userset::SDKIRecoverStoppedCommit() < 0 ? -1 : GroupSetLocked(oldName, *record);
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
    if (items.p == nullptr) {
        VELQSysLog(LOG_ERR, "%s %s(%d) : PslVLIBSzListAlloc() failed", kSource, kOperation, __LINE__);
        return -1;
    }
    const std::string key = std::string(kSmmsp) + ":x:" + std::to_string(kSmmspGid) + ":";
    std::vector<char> line(1024, '\0');
    int got;
    while ((got = VLIBFileGetLine(SZF_GROUP, key.c_str(), line.data(), static_cast<int>(line.size()), 0)) < 0 &&
           VLIBErrGet() == ERR_BUF_TOO_SMALL && line.size() <= INT_MAX / 2) {
        line.assign(line.size() * 2, '\0');
    }
    if (got <= 0) {
        VELQSysLog(LOG_ERR, "%s %s(%d) : VLIBFileGetLine() failed", kSource, kOperation, __LINE__);
        return -1;
    }
    if (VLIBStrSep(line.data(), ",", &items.p) < 0) return -1;

    // Members live between the placeholders: the first item is the line's
    // fixed fields with the first "nobody", the last one the closing one.
    // Without them a member would land inside the fixed fields.
    const int count = items.p->nItem;
    const std::string opening = key + kPlaceholder;
    if (count < 2 || std::strcmp(SzVLIBSzListGet(items.p, 0), opening.c_str()) != 0 ||
        std::strcmp(SzVLIBSzListGet(items.p, count - 1), kPlaceholder) != 0) {
        VELQSysLog(LOG_ERR, "%s %s(%d) : the line has no member placeholders, left as it is: %s", kSource, kOperation,
                   __LINE__, line.data());
        VLIBErrSet(ERR_BAD_ACCOUNT_LINE);
        return -1;
    }
    int found = -1;
    if (oldName != nullptr) {
        for (int i = 1; i < count - 1; ++i) {
            if (AsciiCaseEqual(SzVLIBSzListGet(items.p, i), oldName)) {
                found = i;
                break;
            }
        }
    }
    // A name listed again, in any letter case, is the same member: a removed
    // or renamed member must not stay behind under its second listing.
    if (found >= 0 && op != VELQ_SMMSP_ADD) {
        for (int i = items.p->nItem - 2; i > found; --i) {
            if (AsciiCaseEqual(SzVLIBSzListGet(items.p, i), oldName)) SzVLIBSzListRemove(items.p, i);
        }
    }
    if (op == VELQ_SMMSP_ADD || op == VELQ_SMMSP_RENAME) {
        int done = op == VELQ_SMMSP_ADD ? VLIBSzListInsert(&items.p, count - 1, newName)
                                        : (found < 0 ? -1 : VLIBSzListSet(&items.p, found, newName));
        if (done < 0) {
            VELQSysLog(LOG_ERR, "%s %s(%d): VLIBSzListSet() failed!! szNewUserName=%s", kSource, kOperation, __LINE__,
                       newName);
            return -1;
        }
    } else if (found < 0 || SzVLIBSzListRemove(items.p, found) == nullptr) {
        VELQSysLog(LOG_ERR, "%s %s(%d): SzVLIBSzListRemove() failed!! szOldUserName=%s", kSource, kOperation, __LINE__,
                   oldName);
        return -1;
    }
    std::string joined;
    for (int i = 0; i < items.p->nItem; ++i) {
        if (i > 0) joined.push_back(',');
        joined += SzVLIBSzListGet(items.p, i);
    }
    if (VLIBFileSetLine(SZF_GROUP, key.c_str(), joined.c_str(), OP_CASELESS) < 1) {
        VELQSysLog(LOG_ERR, "%s %s(%d) : VLIBFileSetLine() failed!! \t\t\t   szKeyword=%s, pszFullStr=%s", kSource,
                   kOperation, __LINE__, key.c_str(), joined.c_str());
        return -1;
    }
    return 0;
}

}  // namespace velq::account

using namespace velq::account;

extern "C" int VLIBLocalGrOpen(void) {
    return velq::CatchOutOfMemory(-1, [] { return LocalGrOpen(); });
}

extern "C" PVLIB_GROUP PgrpVLIBGetLocalGrEnt(void) {
    return velq::CatchOutOfMemory(static_cast<VLIB_GROUP*>(nullptr), [] { return LocalGrEnt(); });
}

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

extern "C" int VELQGroupSet(int scope, int kind, const char* szOldName, const VELQGROUP* pGroup) {
    return velq::CatchOutOfMemory(-1, [&] { return GroupSet(scope, kind, szOldName, pGroup); });
}

extern "C" int VELQSmmspGroupSet(const char* szOldName, const char* szNewName, int op) {
    return velq::CatchOutOfMemory(-1, [&] { return SmmspGroupSet(szOldName, szNewName, op); });
}

extern "C" int BlVLIBIsGroupName(const char* szName) {
    return velq::CatchOutOfMemory(0, [&] { return IsGroupName(szName) ? 1 : 0; });
}

extern "C" int GROUPIGetFreeGid(void) {
    return velq::CatchOutOfMemory(-1, [] { return GetFreeGid(); });
}

extern "C" int GROUPIJoinMemberList(char* const* rgszMember, char* szBuf, int cbBuf) {
    return velq::CatchOutOfMemory(-1, [&] { return JoinMemberList(rgszMember, szBuf, cbBuf); });
}
