// A simulated appliance just big enough for the password operations: the
// code page setting, the private folder of the Windows password file and the
// log that diagnostics reach.
#pragma once

#include <sys/stat.h>

#include <string>

#include "tests/support/temp_dir.hpp"
#include "velq/user_set.h"

namespace velq::test {

class PasswordRoot {
public:
    explicit PasswordRoot(const char* codepage = "437") : root_("VELQ_ROOT", dir_.Path()) {
        for (const char* d : {"etc", "usr", "usr/velq", "usr/velq/etc", "usr/velq/etc/private", "var", "var/log"}) {
            ::mkdir(dir_.File(d).c_str(), 0755);
        }
        if (codepage != nullptr) SetCodepage(codepage);
    }

    void SetCodepage(const std::string& value) const {
        WriteFile(dir_.File("etc/velqinfo.conf"), "codepage=\"" + value + "\"\n");
    }
    std::string Messages() const { return ReadFile(dir_.File("var/log/messages")); }
    std::string SmbPasswd() const { return dir_.File("usr/velq/etc/private/smbpasswd"); }
    std::string SmbPasswdTmp() const { return dir_.File("usr/velq/etc/private/smbpasswd.tmp"); }
    const TempDir& Dir() const { return dir_; }

private:
    TempDir dir_;
    ScopedEnv root_;
};

// A request entry with a name change and a password, nothing else.
inline VELQUSERSET Entry(const char* oldName, const char* name, const char* passwd) {
    return {.iType = 1,
            .szOldName = oldName,
            .szName = name,
            .szPasswd = passwd,
            .szDesc = nullptr,
            .iExpire = 0,
            .szMail = nullptr};
}

}  // namespace velq::test
