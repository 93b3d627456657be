// What the migration tests share: an appliance folder under VELQ_ROOT with
// the programs the migration runs, and a file's mode.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "tests/support/appliance.hpp"
#include "tests/support/temp_dir.hpp"
#include "updater/run_state.hpp"
#include "velq/lock.h"

namespace velq::test::migration_fixture {

inline int ModeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// An appliance folder under VELQ_ROOT with the programs the migration runs:
// the host's mkdir and cp, reached as the appliance's own.
class Appliance {
public:
    explicit Appliance(const std::string& subfolder = "")
        : root_(subfolder.empty() ? dir_.Path() : dir_.File(subfolder)), env_("VELQ_ROOT", root_) {
        std::filesystem::create_directories(root_);
        for (const char* d : {"bin", "etc", "tmp/lock", "var/log", "usr/velq/etc/rc.d", "usr/velq/bin",
                              "usr/velq/pgsql/bin", "volume1", "writeable/configs", "writeable/logs"}) {
            std::filesystem::create_directories(Path(d));
        }
        for (const char* name : {"mkdir", "cp"}) {
            ::symlink(HostProgram(name).c_str(), Path(std::string("bin/") + name).c_str());
        }
        Write("etc/crontab", "0 0 * * 0 root /usr/velq/bin/velqbackup\n");
        UPDTIResetRunState();
        std::strcpy(gszVolume, "/volume1");
    }
    ~Appliance() {
        VLIBFileLockCloseAll();
        UPDTIResetRunState();
    }
    Appliance(const Appliance&) = delete;
    Appliance& operator=(const Appliance&) = delete;

    const std::string& Root() const { return root_; }
    std::string Path(const std::string& appliancePath) const { return root_ + "/" + appliancePath; }
    std::string Read(const std::string& appliancePath) const { return ReadFile(Path(appliancePath)); }
    void Write(const std::string& appliancePath, const std::string& content) const {
        WriteFile(Path(appliancePath), content);
    }
    bool Has(const std::string& appliancePath) const { return Exists(Path(appliancePath)); }
    std::string Log() const { return Read("var/log/messages"); }
    // A stand-in program of the appliance: a shell script.
    void Program(const std::string& appliancePath, const std::string& body) const {
        ::unlink(Path(appliancePath).c_str());
        Write(appliancePath, "#!/bin/sh\n" + body);
        ::chmod(Path(appliancePath).c_str(), 0755);
    }
    // A folder where a file is expected: its removal fails with EISDIR.
    void Obstruct(const std::string& appliancePath) const {
        ::unlink(Path(appliancePath).c_str());
        std::filesystem::create_directories(Path(appliancePath));
        Write(appliancePath + "/keep", "x");
    }

private:
    TempDir dir_;
    std::string root_;
    ScopedEnv env_;
};

}  // namespace velq::test::migration_fixture
