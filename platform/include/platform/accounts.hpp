// The system's user and group database, as getpwnam, getpwuid and getgrnam
// answer on the appliance. Under a simulation root the answers come from the
// simulated appliance's own /etc/passwd and /etc/group, never from the
// host's name service.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace velq::platform {

struct SystemUser {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;
};

struct SystemGroup {
    std::string name;
    gid_t gid = 0;
};

// Exact (case-sensitive) names, the first matching entry, as the name
// service's file source does. Nothing when there is no such entry or the
// database cannot be read.
std::optional<SystemUser> SystemUserByName(std::string_view name);
std::optional<SystemUser> SystemUserById(uid_t uid);
std::optional<SystemGroup> SystemGroupByName(std::string_view name);

}  // namespace velq::platform
