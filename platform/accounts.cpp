/*
 * Looks up system users and groups by name or id. When Root() is non-empty, the passwd and group
 * files are opened with Fopen and scanned entry by entry, so the first match wins. Otherwise the
 * reentrant name-service calls answer directly. Both paths double their string buffer on ERANGE
 * and retry, and the file scans seek back so the same entry is read again. Any error, end of file
 * or missing entry gives an empty optional.
 */
#include "platform/accounts.hpp"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "platform/fs.hpp"
#include "platform/root.hpp"

namespace velq::platform {
namespace {

// Room for one entry's strings; the reentrant calls say ERANGE when a line
// needs more, and the buffer grows.
constexpr size_t kInitialBuffer = 1024;
// Doubling from 1024 reaches 1 << 20 after ten steps. An ERANGE at that size is no longer retried
// and ends as failure.
constexpr size_t kMaxBuffer = 1 << 20;

SystemUser FromPasswd(const passwd& pw) { return {pw.pw_name, pw.pw_uid, pw.pw_gid, pw.pw_dir}; }

// The first entry of the simulated appliance's passwd that the predicate
// accepts. The file is parsed by the C library's own reader of that format,
// the one the name service's file source uses.
template <typename Accept>
std::optional<SystemUser> ScanPasswd(Accept accept) {
    base::File file(Fopen("/etc/passwd", "r"));
    if (!file) return std::nullopt;
    std::vector<char> buffer(kInitialBuffer);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        // Position before the read, so that a retry after ERANGE rereads the entry that did not
        // fit rather than skipping past it.
        long before = std::ftell(file.Get());
        int error = ::fgetpwent_r(file.Get(), &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < kMaxBuffer) {
            buffer.resize(buffer.size() * 2);
            if (std::fseek(file.Get(), before, SEEK_SET) != 0) return std::nullopt;
            continue;
        }
        // End of file leaves found null and ends the scan the same way a read error does.
        if (error != 0 || found == nullptr) return std::nullopt;
        if (accept(*found)) return FromPasswd(*found);
    }
}

// Runs one keyed name-service call, growing the buffer on ERANGE. No rewind is needed, since each
// retry repeats the whole lookup.
template <typename Call>
std::optional<SystemUser> AskPasswd(Call call) {
    std::vector<char> buffer(kInitialBuffer);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        int error = call(&entry, buffer, &found);
        if (error == ERANGE && buffer.size() < kMaxBuffer) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || found == nullptr) return std::nullopt;
        return FromPasswd(*found);
    }
}

}  // namespace

std::optional<SystemUser> SystemUserByName(std::string_view name) {
    // Copied into a std::string because c_str() needs a NUL that a string_view need not have.
    std::string wanted(name);
    if (!Root().empty()) return ScanPasswd([&](const passwd& pw) { return wanted == pw.pw_name; });
    return AskPasswd([&](passwd* entry, std::vector<char>& buffer, passwd** found) {
        return ::getpwnam_r(wanted.c_str(), entry, buffer.data(), buffer.size(), found);
    });
}

std::optional<SystemUser> SystemUserById(uid_t uid) {
    if (!Root().empty()) return ScanPasswd([&](const passwd& pw) { return pw.pw_uid == uid; });
    return AskPasswd([&](passwd* entry, std::vector<char>& buffer, passwd** found) {
        return ::getpwuid_r(uid, entry, buffer.data(), buffer.size(), found);
    });
}

std::optional<SystemGroup> SystemGroupByName(std::string_view name) {
    std::string wanted(name);
    std::vector<char> buffer(kInitialBuffer);
    // Same ERANGE retry as AskPasswd, for groups. The buffer declared above also serves the file
    // scan below.
    if (Root().empty()) {
        for (;;) {
            group entry{};
            group* found = nullptr;
            int error = ::getgrnam_r(wanted.c_str(), &entry, buffer.data(), buffer.size(), &found);
            if (error == ERANGE && buffer.size() < kMaxBuffer) {
                buffer.resize(buffer.size() * 2);
                continue;
            }
            if (error != 0 || found == nullptr) return std::nullopt;
            return SystemGroup{found->gr_name, found->gr_gid};
        }
    }
    base::File file(Fopen("/etc/group", "r"));
    if (!file) return std::nullopt;
    for (;;) {
        group entry{};
        group* found = nullptr;
        // As in ScanPasswd, the rewind point that lets an ERANGE retry reread the same group
        // entry.
        long before = std::ftell(file.Get());
        int error = ::fgetgrent_r(file.Get(), &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < kMaxBuffer) {
            buffer.resize(buffer.size() * 2);
            if (std::fseek(file.Get(), before, SEEK_SET) != 0) return std::nullopt;
            continue;
        }
        if (error != 0 || found == nullptr) return std::nullopt;
        if (wanted == found->gr_name) return SystemGroup{found->gr_name, found->gr_gid};
    }
}

}  // namespace velq::platform
