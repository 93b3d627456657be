// The internal operations of the user request, each in its own file of
// sdk/velquser/, and the little the steps share. Their names are the ones
// the log messages give them.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/container_owner.hpp"
#include "velq/strlist.h"
#include "velq/user_set.h"

namespace velq::file {
class Rewrite;
}

namespace velq::account::userset {

// The source name in this request's log messages.
inline constexpr const char* kSource = "sdk/velquser";
inline constexpr int kSetSize = 1024;
inline constexpr int kListSize = 1024;
inline constexpr uint32_t kUsersGid = 100;

// ---- shared.cpp: what every step uses ----

// The keys of a set in its enumeration order (the order every rewrite adds
// new users in).
std::optional<std::vector<std::string>> Keys(PVLIB_SZHASH set);

// A text that is there and not empty.
bool Given(const char* text);
// The path names something (a link included).
bool Exists(const char* path);
// The lines of the account files that are no user's: empty, or comments.
bool IsSkippedLine(std::string_view bytes);
// Writes into a temporary, or fails as a test asked for at the step point.
bool WriteStep(file::Rewrite& out, std::string_view bytes, const char* point);

// ---- users.cpp: the users there are ----

struct PasswdFields {
    std::string name;
    std::string password;
    uint32_t uid = 0;
    uint32_t gid = 0;
    std::string desc;
    std::string home;
    std::string shell;
};

// One trimmed passwd line in its seven fields; nothing (ERR_SYSTEM_FAILURE)
// for a damaged line.
std::optional<PasswdFields> SDKIGetUserPasswd(std::string_view line);

// Fills the existing-user set (upper-cased name to uid) from /etc/passwd:
// the number of users, or -1.
int SDKIGetPwdInfo(PVLIB_SZHASH* existing);

// The next free uid of the range, stored as the counter; -1 when none is.
int USERGetUid();

// While it lives, the uids handed out are remembered: they are not in the
// live passwd file before the commit.
class UidsOfRequest {
public:
    UidsOfRequest();
    ~UidsOfRequest();
    UidsOfRequest(const UidsOfRequest&) = delete;
    UidsOfRequest& operator=(const UidsOfRequest&) = delete;

private:
    std::set<long> uids_;
};

// How many users may still be created; -1 on failure.
int SDKIGetUserLimit();

// ---- check.cpp: the request check ----

// The working sets of one request.
struct RequestSets {
    HashOwner existing;     // every user of passwd: name to uid
    HashOwner modify;       // old name to request entry
    HashOwner add;          // new name to request entry
    HashOwner renames;      // old name to new name
    HashOwner changedHash;  // user name to the new password hash
    HashOwner newNames;     // new names of modifications, to find two alike
    int modifications = 0;
    int creations = 0;

    bool Allocate();
};

// 1 when a user to modify is renamed to a user being created (the names in
// `failed`), 0 when none is, -1 on failure.
int SDKICheckCrossDupName(PVLIB_SZHASH modify, PVLIB_SZHASH add, PVLIB_SZLIST* failed);

// Checks the whole request against the existing users and fills the
// modify, add and rename sets: 0 when it may be written, a refusal result
// of VELQUserSetLocal, or -1.
int CheckRequest(const VELQUSERSET* entries, int count, PVLIB_SZLIST* failed, RequestSets& sets);

// ---- passwd.cpp and shadow.cpp: the rewrites into temporaries ----

// 1 when the temporary is written, -1 on failure.
int SDKISetReWriteMstPasswd(PVLIB_SZHASH modify, PVLIB_SZHASH add, PVLIB_SZHASH* existing);
int SDKISetReWriteShadow(PVLIB_SZHASH modify, PVLIB_SZHASH add, PVLIB_SZHASH* changedHash);

// ---- list_files.cpp: the files that list users ----

// The list after the first element, renamed through the map: the new text
// when an element changed, nothing when none did; -1 on a bad list.
int SDKIModUserInList(PVLIB_SZHASH renames, std::string_view list, std::string* changed);

// The group file and the sharing configuration with the renamed users:
// 1 when a temporary was written, 0 when nothing changed, -1 on failure.
int SDKIModifyGroup(PVLIB_SZHASH renames);
int SDKIModifySmbConf(PVLIB_SZHASH renames);

// ---- afp_guest.cpp ----

// The file service's guest access follows whether the guest has a password:
// 1 when changed, 0 when the settings name no access methods, -1.
int SDKISetGuestAfpd(int enable);

// ---- side_files.cpp: the files changed in place before the commit ----

// The mail addresses and the network-backup accounts of every entry.
int SetSideFiles(const VELQUSERSET* entries, int count);
// The web administrator's password file and the guest setting, when the
// request changed their users' passwords.
int SetWebAdminPassword(const RequestSets& sets);
int SetGuestAccess(const RequestSets& sets);

}  // namespace velq::account::userset
