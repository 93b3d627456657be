// A simulated appliance with just its account files: passwd, shadow, group,
// mail, the factory settings and the lock folder, under a private root.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <string_view>

#include "tests/support/temp_dir.hpp"
#include "velq/lock.h"

namespace velq::test {

// Lines of the three files every account test starts from: root, admin,
// guest and the placeholder user, each with a shadow line.
inline constexpr std::string_view kBasePasswd =
    "root:x:0:0:root:/root:/bin/sh\n"
    "admin:x:1024:100:System default user:/:/bin/sh\n"
    "guest:x:1025:100:Guest:/:/bin/csh\n"
    "nobody:x:65534:65534:placeholder:/:/bin/csh\n";
inline constexpr std::string_view kBaseShadow =
    "root:*:10933:0:99999:7:::\n"
    "admin:*:10933:0:99999:7:::\n"
    "guest:*:10933:0:99999:7:::\n"
    "nobody:*:10933:0:99999:7:::\n";
inline constexpr std::string_view kBaseGroup = "root:x:0:\nusers:x:100:nobody,nobody\nnobody:x:65534:\n";

class AccountRoot {
public:
    AccountRoot() : root_("VELQ_ROOT", dir_.Path()) {
        for (const char* d : {"etc", "etc.defaults", "tmp", "tmp/lock", "var", "var/log", "usr", "usr/velq",
                              "usr/velq/etc", "usr/velq/etc/private", "bin", "root"}) {
            ::mkdir(dir_.File(d).c_str(), 0755);
        }
        Write("etc/passwd", kBasePasswd);
        Write("etc/shadow", kBaseShadow);
        Write("etc/group", kBaseGroup);
        Write("etc.defaults/velqinfo.conf", "guestsupport=\"yes\"\n");
        Write("etc/velqinfo.conf", "domainjoined=\"no\"\n");
    }
    ~AccountRoot() { VLIBFileLockCloseAll(); }
    AccountRoot(const AccountRoot&) = delete;
    AccountRoot& operator=(const AccountRoot&) = delete;

    void Write(const std::string& relative, std::string_view content) const { WriteFile(dir_.File(relative), content); }
    std::string Read(const std::string& relative) const { return ReadFile(dir_.File(relative)); }
    std::string Messages() const { return Read("var/log/messages"); }
    // A user with a passwd and a shadow line, appended to both files.
    void AddUser(const std::string& name, int uid, int gid = 100,
                 const std::string& shadowTail = "19000:0:99999:7:::") const {
        Write("etc/passwd", Read("etc/passwd") + name + ":x:" + std::to_string(uid) + ":" + std::to_string(gid) + ":" +
                                name + ":/:/bin/csh\n");
        Write("etc/shadow", Read("etc/shadow") + name + ":$1$salt$hash:" + shadowTail + "\n");
    }
    const std::string& Path() const { return dir_.Path(); }
    std::string File(std::string_view name) const { return dir_.File(name); }

private:
    TempDir dir_;
    ScopedEnv root_;
};

}  // namespace velq::test
