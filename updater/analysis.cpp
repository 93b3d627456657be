#include "updater/analysis.hpp"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/text.hpp"
#include "lib/keyvalue.hpp"
#include "platform/fs.hpp"
#include "updater/progress.hpp"
#include "updater/run_state.hpp"
#include "updater/status.hpp"
#include "updater/update_log_lines.hpp"
#include "velq/file.h"
#include "velq/syslog.h"

namespace {

constexpr const char* kWhole = "ErrUPDTIAnalyze_WholeSystem";
constexpr const char* kPartial = "ErrUPDTIAnalyze";
constexpr const char* kSource = "updater/analysis";

constexpr const char* kInstalledVersion = "/etc.defaults/VERSION";
constexpr const char* kWriteable = "/writeable";
constexpr const char* kLineFormat = "%s=\"%s\"\n";

// Buffer sizes of the reads; a longer value is cut to one byte less.
constexpr int kModelSize = 33;
constexpr int kMajorSize = 5;
constexpr int kMinorSize = 5;
constexpr int kPhaseSize = 17;
constexpr int kBuildSize = 9;
constexpr int kDefaultFsSize = 80;
constexpr size_t kModelCompared = 32;

// File type bits and the owner-read bit: a regular file its owner may read.
constexpr unsigned kTypeAndOwnerRead = 0xF100;
constexpr unsigned kReadableRegular = 0x8100;

constexpr const char* kJuniorModel = "velquard_powerpc_240k+_1hd";
constexpr const char* kOldModels[] = {"bramcor_ixp420_1hd", "velquard_ixp420_1hd", "velquard_powerpc_240k+_1hd",
                                      "bramcor_powerpc_1hd"};

using namespace velq::updater::status;

std::string PackagePath(const char* name) {
    size_t length = strnlen(gszUpdateDir, sizeof gszUpdateDir);
    // The run's working directory is the package folder.
    if (length == 0) return name;
    std::string path(gszUpdateDir, length);
    if (path.back() != '/') path += '/';
    return path + name;
}

// The type and owner-read bits of a file that exists and is not empty.
std::optional<unsigned> NonEmptyModeBits(const std::string& path) {
    struct stat64 st {};
    if (velq::platform::Stat64(path.c_str(), &st) != 0 || st.st_size == 0) return std::nullopt;
    return st.st_mode & kTypeAndOwnerRead;
}

bool IsReadableRegularFile(const std::string& path) {
    std::optional<unsigned> bits = NonEmptyModeBits(path);
    return bits && *bits == kReadableRegular;
}

// The value of a key as a buffer of `size` bytes receives it: cut to
// size - 1 bytes. Nothing when the key is absent, has no value, or the file
// cannot be read. One pass over the file, which keeps no more of it than the
// cut value, whatever the length of its lines or of the value.
std::optional<std::string> ReadKey(const char* file, const char* key, int size) {
    velq::file::FoundValue found;
    if (velq::file::FindKeyValue(file, key, 0, static_cast<size_t>(size - 1), &found) <= 0) {
        return std::nullopt;
    }
    // A length the key reader's result cannot express fails as it does.
    if (found.length >= static_cast<size_t>(INT_MAX)) return std::nullopt;
    return std::move(found.kept);
}

// Base 10 with strtol's reading; a text that does not start with a number is
// 0, and a number beyond the int range saturates as on the 32-bit board.
int ToNumber(const std::string& text) { return velq::base::ParseSaturatedOrZero<int>(text); }

struct DevLevel {
    int level = 0;
    int subLevel = 0;
};

// alpha 1, beta 2, rc 3, anything else 0; the sub level follows the prefix.
DevLevel DevelopmentLevel(const std::string& phase) {
    struct Prefix {
        const char* text;
        int level;
    };
    for (const Prefix& p : {Prefix{"alpha", 1}, Prefix{"beta", 2}, Prefix{"rc", 3}}) {
        size_t length = std::strlen(p.text);
        if (strncasecmp(phase.c_str(), p.text, length) == 0) {
            return {p.level, ToNumber(phase.substr(length))};
        }
    }
    return {};
}

struct Version {
    std::string model;
    std::string major, minor, phase, build;
    int nMajor = 0, nMinor = 0, nPhase = 0, nBuild = 0;

    void Convert() {
        nMajor = ToNumber(major);
        nMinor = ToNumber(minor);
        nPhase = ToNumber(phase);
        nBuild = ToNumber(build);
    }
};

struct VersionMessages {
    const char* major;
    const char* minor;
    const char* phase;
    const char* build;
};

constexpr VersionMessages kInstalledMessages = {"%s(%d): fail to read major version",
                                                "%s(%d): fail to read minor version", "%s(%d): fail to read buildphase",
                                                "%s(%d): fail to read buildnumber"};
constexpr VersionMessages kPackageMessages = {
    "%s(%d): fail to read new major version", "%s(%d): fail to read new minor version",
    "%s(%d): fail to read new build phase", "%s(%d): fail to read new build number"};

// The four version values of a file, read in order; the first that fails is
// logged with its message.
bool ReadNumbers(const char* file, const VersionMessages& messages, Version* version) {
    struct Field {
        const char* key;
        int size;
        const char* message;
        std::string* text;
    };
    for (const Field& f : {Field{"majorversion", kMajorSize, messages.major, &version->major},
                           Field{"minorversion", kMinorSize, messages.minor, &version->minor},
                           Field{"buildphase", kPhaseSize, messages.phase, &version->phase},
                           Field{"buildnumber", kBuildSize, messages.build, &version->build}}) {
        std::optional<std::string> value = ReadKey(file, f.key, f.size);
        if (!value) {
            VELQSysLog(LOG_ERR, f.message, kWhole, __LINE__);
            return false;
        }
        *f.text = std::move(*value);
    }
    version->Convert();
    return true;
}

enum class Rule { kSuccess, kAcceptedAtOnce, kRefused };

struct RuleResult {
    Rule rule;
    int status = kSuccess;
};

// Installed values against the package's.
RuleResult CompareVersions(const Version& org, const Version& pkg) {
    if (strncasecmp(org.model.c_str(), "qor", 3) == 0 && org.nMajor == 1 && pkg.nMajor == 2) {
        VELQSysLog(LOG_ERR, "%s(%d): Skip OS build version checking...", kWhole, __LINE__);
        gSkipVersionCheck = 1;
        return {Rule::kSuccess};
    }
    if (org.nMajor != 2 || pkg.nMajor != 2) {
        VELQSysLog(LOG_ERR, "%s(%d): orgMajorVersion=%d, newMajorVersion=%d", kWhole, __LINE__, org.nMajor, pkg.nMajor);
        return {Rule::kRefused, kNotUpgradable};
    }
    if (org.nMinor != pkg.nMinor) {
        VELQSysLog(LOG_ERR, "%s(%d): orgMinor=%d, newMinor=%d", kWhole, __LINE__, org.nMinor, pkg.nMinor);
        return {Rule::kRefused, kNotNewer};
    }
    if (pkg.nPhase < org.nPhase) return {Rule::kRefused, kNotNewer};
    // A later phase is newer whatever its build number.
    if (pkg.nPhase > org.nPhase) return {Rule::kSuccess};
    if (org.nPhase == 0) {
        DevLevel orgLevel = DevelopmentLevel(org.phase);
        DevLevel pkgLevel = DevelopmentLevel(pkg.phase);
        if (orgLevel.level == 0 || pkgLevel.level == 0 || orgLevel.level > pkgLevel.level) {
            VELQSysLog(LOG_ERR, "%s(%d): orgDevLvl = %d, newDevLvl=%d", kWhole, __LINE__, orgLevel.level,
                       pkgLevel.level);
            return {Rule::kRefused, kNotNewer};
        }
        if (orgLevel.level < pkgLevel.level) return {Rule::kAcceptedAtOnce};
        if (orgLevel.subLevel > pkgLevel.subLevel) {
            VELQSysLog(LOG_ERR, "%s(%d): orgSubLvl = %d, newSubLvl=%d", kWhole, __LINE__, orgLevel.subLevel,
                       pkgLevel.subLevel);
            return {Rule::kRefused, kNotNewer};
        }
    }
    if (pkg.nBuild <= org.nBuild) {
        VELQSysLog(LOG_ERR, "%s(%d): orgBuildNumber = %d, newBuildNumber=%d", kWhole, __LINE__, org.nBuild, pkg.nBuild);
        return {Rule::kRefused, kNotNewer};
    }
    return {Rule::kSuccess};
}

bool SameVendor(const Version& org, const Version& pkg) {
    return !org.model.empty() && !pkg.model.empty() &&
           strncasecmp(org.model.c_str(), pkg.model.c_str(), kModelCompared) == 0;
}

bool IsOldModel(const std::string& model) {
    for (const char* old : kOldModels) {
        if (strcasecmp(model.c_str(), old) == 0) return true;
    }
    return false;
}

// The older single-disk models keep their configuration on a small
// /writeable: they need a "defaultfs" setting and room to save it.
int OldModelFixUps() {
    gSaveWriteableConfig = 1;

    if (!ReadKey(SZF_VELQ_INFO, "defaultfs", kDefaultFsSize)) {
        VELQSysLog(LOG_ERR, "%s:%d(%s): can not get [%s] in [%s]", kSource, __LINE__, kWhole, "defaultfs",
                   SZF_VELQ_INFO);
        std::optional<std::string> value = ReadKey(SZF_VELQ_INFO_DEFAULT, "defaultfs", kDefaultFsSize);
        if (!value) {
            VELQSysLog(LOG_ERR, "%s:%d(%s): can not get [%s] in [%s]", kSource, __LINE__, kWhole, "defaultfs",
                       SZF_VELQ_INFO_DEFAULT);
            value = "reiserfs";
        }
        if (VLIBFileSetKeyValue(SZF_VELQ_INFO, "defaultfs", value->c_str(), kLineFormat) <= 0) {
            VELQSysLog(LOG_ERR, "%s:%d(%s): can not set [%s=%s] to %s", kSource, __LINE__, kWhole, "defaultfs",
                       value->c_str(), SZF_VELQ_INFO);
            return kDefaultFsNotSet;
        }
    }

    struct statfs64 st {};
    if (velq::platform::Statfs64(kWriteable, &st) == 0) {
        // Wide enough that no block size times block count can wrap.
        unsigned __int128 bytes = st.f_bsize > 0 ? static_cast<unsigned __int128>(st.f_bsize) * st.f_bavail : 0;
        if ((bytes >> 20) <= 1) return kNoFreeSpace;
    }
    return kSuccess;
}

// The one-time fix-ups and migrations the installed release calls for.
int SetFlags(const Version& org, const Version& pkg) {
    const bool skip = gSkipVersionCheck != 0;
    const bool release20 = org.nMajor == 2 && org.nMinor == 0;
    const int p = org.nPhase;
    const int b = org.nBuild;

    if (skip || (release20 && (p == 0 || (p == 1 && b <= 107)))) gRemoveRcAtalk = 1;
    if (skip || (release20 && (p <= 2 || (p == 3 && b <= 210)))) gRemovePapdConf = 1;
    if (skip || (release20 && (p <= 2 || (p == 3 && b <= 229)))) gAddFTPAccounts = 1;
    if (skip || (release20 && b <= 250)) gRemoveProfile = 1;
    if (skip || (release20 && b <= 251)) gRemoveJumboFrameScript = 1;
    if (skip || (release20 && b <= 261)) {
        velq::platform::Dir writeable(IsOldModel(pkg.model) ? velq::platform::Opendir(kWriteable) : nullptr);
        if (writeable) {
            writeable.reset();
            if (int status = OldModelFixUps(); status != kSuccess) return status;
        }
    }
    if (release20 && p == 3 && b == 284 && gJunior != 0 &&
        strncasecmp(org.model.c_str(), kJuniorModel, kModelCompared) == 0) {
        gRecoverFISDir = 1;
    }
    if (release20 && (p <= 2 || (p == 3 && b <= 308))) gLowerJumboMTU = 1;
    if (release20 && (p <= 2 || (p == 3 && b <= 350))) gMtdDriverBuffer = 0;
    if (release20 && b <= 421) gUpdateFTPPortRange = 1;
    if (release20 && 401 <= b && b <= 424) gPhotoDBUpdate |= 1;
    if (release20 && 401 <= b && b <= 481) gPhotoDBUpdate |= 2;
    if (release20 && b <= 489) gDropMediaServerDB = 1;
    if (release20 && b <= 483) gUpdateRsyncdConf = 1;
    return kSuccess;
}

}  // namespace

int ErrUPDTIAnalyze() {
    std::optional<unsigned> list = NonEmptyModeBits(PackagePath("UPDATELIST"));
    if (list && *list == kReadableRegular) {
        // A partial package is never installed by this program; without a
        // matching dependency list it is not even a valid one.
        std::optional<unsigned> dependency = NonEmptyModeBits(PackagePath("DEPENDENCY"));
        if (!dependency || *dependency != *list) {
            VELQSysLog(LOG_ERR, "%s(%d)", kPartial, __LINE__);
            return kNotUpgradable;
        }
        return kBadInstalledVersion;
    }
    return ErrUPDTIAnalyze_WholeSystem();
}

int ErrUPDTIAnalyze_WholeSystem() {
    const std::string packageVersion = PackagePath("VERSION");
    if (!IsReadableRegularFile(packageVersion)) {
        VELQSysLog(LOG_ERR, "%s(%d): the file [%s]", kWhole, __LINE__, packageVersion.c_str());
        return kBadPackageVersion;
    }

    Version org;
    std::optional<std::string> orgModel = ReadKey(SZF_VELQ_INFO_DEFAULT, "unique", kModelSize);
    if (!orgModel) return kNoInstalledModel;
    org.model = std::move(*orgModel);
    if (!ReadNumbers(kInstalledVersion, kInstalledMessages, &org)) return kBadInstalledVersion;
    if (org.nMajor == 0 || org.nBuild == 0) {
        VELQSysLog(LOG_ERR, "%s(%d): buildnumber or major version == 0", kWhole, __LINE__);
        return kBadInstalledVersion;
    }

    Version pkg;
    std::optional<std::string> pkgModel = ReadKey(packageVersion.c_str(), "unique", kModelSize);
    if (!pkgModel) return kNoPackageModel;
    pkg.model = std::move(*pkgModel);
    if (!ReadNumbers(packageVersion.c_str(), kPackageMessages, &pkg)) return kBadPackageVersion;
    if (pkg.nMajor == 0 || pkg.nBuild == 0) {
        VELQSysLog(LOG_ERR, "%s(%d): buildnumber or major version == 0", kWhole, __LINE__);
        return kBadPackageVersion;
    }

    RuleResult rule = CompareVersions(org, pkg);
    if (rule.rule == Rule::kRefused) return rule.status;
    // A later development level goes in as it is: no vendor check, no
    // migration, no history line.
    if (rule.rule == Rule::kAcceptedAtOnce) return kSuccess;

    if ((org.nMajor > 1 || (org.nMajor == 1 && org.nBuild > 42)) && !SameVendor(org, pkg)) {
        VELQSysLog(LOG_ERR, "%s(%d): szOrgCompany = [%s], szNewCompany=[%s]", kWhole, __LINE__, org.model.c_str(),
                   pkg.model.c_str());
        return kOtherVendor;
    }

    if (int status = SetFlags(org, pkg); status != kSuccess) return status;

    std::string line = std::string(velq::updatelog::kUpgradeFrom) + org.major + "." + org.minor + "." + org.phase +
                       "." + org.build + " to version " + pkg.major + "." + pkg.minor + "." + pkg.phase + "." +
                       pkg.build;
    UPDTLogWrite(line.c_str());
    return kSuccess;
}
