// The working sets of a user request: string hashes keyed by the user name
// upper-cased in Unicode, so that every name comparison ignores case. The
// modify and add sets hold request entries, stored as their address.
#pragma once

#include <optional>
#include <string>

#include "velq/strlist.h"
#include "velq/user_set.h"

namespace velq::account {

// The key of a name: upper-cased into 1004 bytes; nothing when that fails
// or does not fit.
std::optional<std::string> UserKey(const char* name);

// Puts the entry under the name's key; -1 on failure, with ERR_INVALID_USER
// when the name is there already.
int SetUserPtr(PVLIB_SZHASH* set, const char* name, const VELQUSERSET* entry);

// The entry stored under the name's key.
enum class Lookup { kFound, kAbsent, kFailed };
Lookup GetUserPtr(PVLIB_SZHASH set, const char* name, const VELQUSERSET** entry);
// The same for a key as the set holds it (from an enumeration of its keys).
Lookup GetUserPtrByKey(PVLIB_SZHASH set, const char* key, const VELQUSERSET** entry);

// The text stored under the name's key (nullptr when absent), and the
// status of the lookup.
Lookup GetUserText(PVLIB_SZHASH set, const char* name, const char** text);
int SetUserText(PVLIB_SZHASH* set, const char* name, const char* text);

}  // namespace velq::account
