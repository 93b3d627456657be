// The event log's settings: the log classes with their files and size
// limits, the settings file created with its defaults, and the entry points
// that write an event of a class or hold a class's log to its limit.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <errno.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/c_boundary.hpp"
#include "base/byte_order.hpp"
#include "base/full_io.hpp"
#include "base/scope_guard.hpp"
#include "base/sleep.hpp"
#include "base/text.hpp"
#include "platform/fs.hpp"
#include "platform/replace.hpp"
#include "sdk/eventlog_format.hpp"
#include "sdk/eventlog_internal.hpp"
#include "velq/errors.h"
#include "velq/eventlog.h"
#include "velq/file.h"
#include "velq/syslog.h"

namespace velq::eventlog {
namespace {

// Not known before the first VELQLogSet; the usual class limit until then.
int gLogSizeLimit = 65536;

struct LogClass {
    int logClass;
    const char* fileKey;
    const char* defaultPath;
    const char* sizeKey;
    int defaultLimit;
    int sizeCode;
};

constexpr LogClass kClasses[] = {
    {1, "syslogfile", "/var/log/velqsys.log", "syslogfilesize_MAX", 131072, 1},
    {2, "syslogfile", "/var/log/velqsys.log", "syslogfilesize_MAX", 131072, 1},
    {3, "connlogfile", "/var/log/velqconn.log", "connlogfilesize_MAX", 65536, 3},
    {5, "bkplogfile", "/var/log/velqbackup.log", "bkplogfilesize_MAX", 65536, 5},
    {6, "copylogfile", "/var/log/velqcopy.log", "copylogfilesize_MAX", 65536, 6},
    {7, "netbkplogfile", "/var/log/velqnetbkp.log", "netbkplogfilesize_MAX", 65536, 7},
};

// The size check works on fixed paths, whatever the file keys say.
const char* SizeCheckPath(int code) {
    switch (code) {
        case 1:
            return "/var/log/velqsys.log";
        case 2:
            return "/var/log/velqman1.log";
        case 3:
            return "/var/log/velqconn.log";
        case 5:
            return "/var/log/velqbackup.log";
        case 6:
            return "/var/log/velqcopy.log";
        case 7:
            return "/var/log/velqnetbkp.log";
        default:
            return nullptr;
    }
}

constexpr std::array<std::pair<const char*, const char*>, 12> kDefaultSettings{{
    {"syslogfile", "/var/log/velqsys.log"},
    {"syslogfilesize_MAX", "65536"},
    {"manlogfile", "/var/log/velqman1.log"},
    {"manlogfilesize_MAX", "65536"},
    {"connlogfile", "/var/log/velqconn.log"},
    {"connlogfilesize_MAX", "65536"},
    {"bkplogfile", "/var/log/velqbackup.log"},
    {"bkplogfilesize_MAX", "65536"},
    {"copylogfile", "/var/log/velqcopy.log"},
    {"copylogfilesize_MAX", "65536"},
    {"netbkplogfile", "/var/log/velqnetbkp.log"},
    {"netbkplogfilesize_MAX", "65536"},
}};

std::string_view StoredArgument(const char* arg) {
    if (arg == nullptr) return {};
    if (*arg == '\0') return " ";
    return arg;
}

}  // namespace

void SetSizeLimit(int limit) { gLogSizeLimit = limit; }
int SizeLimit() { return gLogSizeLimit; }

namespace {

// The leading decimal number of the value, as atoi reads it, saturated
// instead of overflowing.
int ParseLimit(const char* text) { return base::ParseSaturatedOrZero<int>(text); }

const LogClass* FindClass(int logClass) {
    for (const LogClass& entry : kClasses) {
        if (entry.logClass == logClass) return &entry;
    }
    return nullptr;
}

// The settings file with its defaults, written to a temporary and renamed
// so that no reader ever sees half of it.
int CreateSettings() {
    std::string content;
    for (const auto& [key, value] : kDefaultSettings) {
        content += key;
        content += "\t=\t\"";
        content += value;
        content += "\"\n";
    }
    // Read by the programs that show the logs: 0644 whatever the umask.
    platform::Replacement settings(SZF_VELQ_LOG_CONF, std::string(SZF_VELQ_LOG_CONF) + ".tmp",
                                   platform::ReplaceMode::KeepOr(0644),
                                   platform::Replacement::OnFailure::kRemoveTemporary);
    if (!settings.Create()) {
        VLIBErrSet(ERR_OPEN_FAILED);
        return -1;
    }
    if (!settings.Write(content) || !settings.Commit()) {
        VLIBErrSet(ERR_WRITE_FAILED);
        return -1;
    }
    return 0;
}

}  // namespace

std::string ClassLogPath(int logClass) {
    const LogClass* entry = FindClass(logClass);
    if (entry == nullptr) return {};
    // The path is read into 32 bytes; an empty value names no file and
    // counts as absent.
    char path[32];
    if (VLIBFileGetKeyValue(SZF_VELQ_LOG_CONF, entry->fileKey, path, sizeof path, 0) <= 1) {
        return entry->defaultPath;
    }
    return path;
}

}  // namespace velq::eventlog

using namespace velq::eventlog;

using namespace velq::eventlog;

namespace {

int LogSet(int logClass, int level, unsigned int id, const char* szArg1, const char* szArg2, const char* szArg3,
           const char* szArg4) {
    if (logClass == 4) return -1;
    const LogClass* entry = FindClass(logClass);
    if (entry == nullptr) {
        VELQSysLog(LOG_ERR, "logclass error!");
        return -1;
    }

    struct stat st {};
    if (velq::platform::Stat(SZF_VELQ_LOG_CONF, &st) != 0) {
        if (CreateSettings() != 0) return -1;
        SetSizeLimit(entry->defaultLimit);
        VELQLogChangeSize(entry->defaultLimit, entry->sizeCode);
    } else {
        if (logClass >= 3) VELQSysLog(LOG_INFO, "VELQ : log file %s opened", SZF_VELQ_LOG_CONF);
        char size[11];
        if (VLIBFileGetKeyValue(SZF_VELQ_LOG_CONF, entry->sizeKey, size, sizeof size, 0) > 0) {
            SetSizeLimit(ParseLimit(size));
            VELQLogChangeSize(SizeLimit(), entry->sizeCode);
        } else {
            SetSizeLimit(entry->defaultLimit);
        }
    }

    std::string path = ClassLogPath(logClass);
    std::array<const char*, 4> raw{szArg1, szArg2, szArg3, szArg4};
    std::array<std::string, 4> stored;
    std::array<const char*, 4> args{};
    for (size_t i = 0; i < raw.size(); ++i) {
        stored[i] = StoredArgument(raw[i]);
        args[i] = stored[i].c_str();
    }
    return WriteEvent(path.c_str(), level, id, args, true) == -1 ? -1 : 0;
}

}  // namespace

extern "C" int VELQLogSet(int logClass, int level, unsigned int id, const char* szArg1, const char* szArg2,
                          const char* szArg3, const char* szArg4) {
    return velq::CatchOutOfMemory(-1, [&] { return LogSet(logClass, level, id, szArg1, szArg2, szArg3, szArg4); });
}

namespace {

int LogChangeSize(int limit, int code) {
    const char* path = SizeCheckPath(code);
    if (path == nullptr || limit < 0) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    struct stat st {};
    if (velq::platform::Stat(path, &st) != 0) {
        VELQSysLog(LOG_ERR, "VELQLogChangeSize : logfile %s not existed", path);
        return 0;
    }
    if (st.st_size <= limit) return 0;
    int64_t excess = static_cast<int64_t>(st.st_size) - limit;
    return VELQLogShrink(static_cast<int>(std::min<int64_t>(excess, INT_MAX)), path);
}

}  // namespace

extern "C" int VELQLogChangeSize(int limit, int code) {
    return velq::CatchOutOfMemory(-1, [&] { return LogChangeSize(limit, code); });
}
