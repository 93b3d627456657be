// What the group reader (sdk/velqgrp.cpp) and the group writer
// (sdk/velqgrp_set.cpp) share: the placeholder member, the users group's id,
// and the reader's lookups the writer checks a group with.
#pragma once

#include <sys/types.h>

#include "velq/account.h"

namespace velq::account {

// The member every member list keeps last, whatever else it holds.
inline constexpr const char* kPlaceholder = "nobody";
inline constexpr gid_t kUsersGid = 100;

// The group-name rules: the account-name rules, at most 15 characters.
bool IsGroupName(const char* name);

// The members that are local users, joined with commas into the buffer: the
// length, or minus the size needed.
int JoinMemberList(char* const* members, char* buffer, int size);

// The local group of the name, as the readers find it; nothing when absent.
VLIB_GROUP* LocalGrName(const char* name);

}  // namespace velq::account
