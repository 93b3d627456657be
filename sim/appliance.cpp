/*
 * Builds a simulated appliance under a host folder. InitAppliance checks the options, clears the
 * records of any earlier update run, then calls simflash::Create, simflash::Populate and
 * WriteFiles in that order, stopping at the first failure with a message in error. WriteFiles lays
 * down the configuration, version, account and event-text files. Service scripts and velqindex
 * become shell recorders that append each call to a log under var/log. grep, cat and sh link to
 * host programs, and the other commands link to an appliance-command program beside the running
 * executable.
 */
#include "sim/appliance.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include "platform/replace.hpp"
#include "platform/root.hpp"
#include "platform/sim/device_time.hpp"
#include "platform/sim/flash_driver.hpp"
#include "platform/sim/flash_state.hpp"
#include "platform/sim/session.hpp"
#include "sim/flash_tools.hpp"

namespace velq::sim {
namespace {

namespace fs = velq::platform::flashsim;
namespace simflash = velq::sim::flash;

// Creates every prefix of path that ends before a slash, then the whole path, accepting folders
// that already exist. The search starts at index 2, so a leading '/' never yields an empty prefix:
// "/a/b" makes "/a", then "/a/b". An empty path fails, because mkdir("") does not give EEXIST.
bool MakeDirs(const std::string& path) {
    for (size_t slash = 1; slash != std::string::npos;) {
        slash = path.find('/', slash + 1);
        std::string part = path.substr(0, slash);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// Creates the parent folders first; a path without a slash skips that step. Returns false on the
// first failure, with errno left for the caller's message.
bool Write(const std::string& path, std::string_view content, mode_t mode = 0644) {
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && !MakeDirs(path.substr(0, slash))) return false;
    // An appliance as shipped: each file gets its own mode, whatever was
    // there before a re-creation.
    return velq::platform::ReplaceWhole(path, content, velq::platform::ReplaceMode::Exactly(mode),
                                        velq::platform::PathKind::kHost, velq::platform::Durability::kNotSynced);
}

// readlink does not terminate its buffer, so one byte is held back and the length it returns
// builds the string. On failure the bare name is returned, which holds no slash.
std::string SelfPath() {
    char path[4096];
    ssize_t got = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (got <= 0) return "velq-sim";
    return std::string(path, static_cast<size_t>(got));
}

// Takes the first executable copy found, searching the four folders in the order listed; nullopt
// if none has one.
std::optional<std::string> HostProgram(std::string_view name) {
    for (const char* dir : {"/bin/", "/usr/bin/", "/sbin/", "/usr/sbin/"}) {
        std::string path = dir + std::string(name);
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return std::nullopt;
}

// The root of the appliance relative to a script at the given depth below
// it, so that a simulated appliance can be moved as a whole. Taken from $0
// by the shell itself: a subshell and dirname cost more than the script.
constexpr const char kScriptFolder[] = "case $0 in */*) here=${0%/*} ;; *) here=. ;; esac\n";
// For example, depth 4 gives "$here/../../../..", which climbs from usr/velq/etc/rc.d back to the
// appliance root. The quotes keep a root path with spaces as one word.
std::string RootOfScript(int depth) {
    std::string up;
    for (int i = 0; i < depth; ++i) up += "/..";
    return "\"$here" + up + "\"";
}

// The parts stay as text, because they are only copied into the quoted fields of the VERSION file.
struct Version {
    std::string major, minor, phase, build;
};

std::optional<Version> ParseVersion(const std::string& text) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, '.');) parts.push_back(part);
    if (parts.size() != 4) return std::nullopt;
    for (const auto& part : parts) {
        if (part.empty() || part.find_first_of("\"\n\r") != std::string::npos) return std::nullopt;
    }
    return Version{parts[0], parts[1], parts[2], parts[3]};
}

// Each of these names is written as a copy of the same recorder script in usr/velq/etc/rc.d.
const char* const kServiceScripts[] = {
    "S04crond.sh",        "S20pgsql.sh",       "S21mysql.sh", "S25download.sh", "S55lpd.sh",         "S66velqindexd.sh",
    "S77velqmkthumbd.sh", "S78JumboFrame.sh",  "S81atalk.sh", "S84rsyncd.sh",   "S85velqnetbkpd.sh", "S86velqdms.sh",
    "S95sshd.sh",         "S97apache-user.sh", "S99ftpd.sh",  "S99iTunes.sh",
};

// English texts of the events the updater records (section = id with its
// low 20 bits cleared, key = the id, both in upper-case hexadecimal).
constexpr const char kEnglishEventTexts[] =
    "[11000000]\n"
    "11000000=Unknown\n11000001=Information\n11000002=Warning\n11000003=Error\n"
    "[11800000]\n"
    "11800602=Group [@1] was renamed to [@2].\n"
    "11800E02=User [@1] was renamed to [@2].\n"
    "[11B00000]\n"
    "11B00000=FTP service failed to start.\n11B00002=FTP service started.\n"
    "11B00006=FTP service stopped.\n11B00014=FTP service failed to stop.\n"
    "11B00200=Photo album started.\n11B00201=Photo album stopped.\n"
    "11B00204=Photo album failed to start.\n11B00205=Photo album failed to stop.\n"
    "11B00300=User web server started.\n11B00301=User web server stopped.\n"
    "11B00303=User web server failed to start.\n11B00304=User web server failed to stop.\n"
    "11B00400=MySQL service started.\n11B00401=MySQL service stopped.\n"
    "11B00402=MySQL service failed to start.\n11B00403=MySQL service failed to stop.\n"
    "11B00500=Media server started.\n11B00501=Media server stopped.\n"
    "11B00503=Media server failed to start.\n11B00504=Media server failed to stop.\n"
    "[12100000]\n"
    "12100111=Download service started.\n12100112=Download service stopped.\n"
    "12100113=Download service failed to start.\n12100114=Download service failed to stop.\n"
    "[12900000]\n"
    "12900001=Network backup service started.\n12900002=Network backup service stopped.\n"
    "12900021=Network backup service failed to start.\n12900022=Network backup service failed to stop.\n";

constexpr const char kCrontab[] =
    "#minute\thour\tmday\tmonth\twday\twho\tcommand\n"
    "0\t3\t*\t*\t*\troot\t/usr/velq/pgsql/bin/vacuumdb -a -z\n"
    "30\t2\t*\t*\t*\troot\t/bin/rm -f /var/log/*.html\n"
    "0\t4\t*\t*\t0\troot\t/usr/sbin/logrotate /etc/logrotate.conf\n";

// The same name serves both for the program looked up beside the updater and for its link inside
// the appliance.
constexpr char kRecoverProgram[] = "velq-update-recover";

// The fail lambda builds its message from errno as it stands when it is called, so each failing
// step returns through it at once.
bool WriteFiles(const std::string& root, const InitOptions& o, const std::string& model, const Version& v,
                const std::string& hwVersion, std::string* error) {
    auto fail = [&](const std::string& what) {
        if (error) *error = "cannot write " + what + ": " + std::strerror(errno);
        return false;
    };
    // The folders are created up front, so later files and links can go into them even when
    // nothing else makes their parents.
    for (const char* dir : {"/tmp/lock", "/var/log", "/var/run", "/volume1", "/writeable/configs", "/writeable/logs",
                            "/usr/velq/etc/rc.d", "/etc.defaults", "/etc", "/root"}) {
        if (!MakeDirs(root + dir)) return fail(dir);
    }
    // FTP and the Windows file service are on, as on a new appliance.
    std::string info = "unique=\"" + model +
                       "\"\ncompany_title=\"velq\"\ndefaultfs=\"ext3\"\n"
                       "runftpd=\"yes\"\nrunsamba=\"yes\"\nrunmysql=\"no\"\n";
    // The board has the SSH server, which the network backup service
    // starts and stops with its own.
    if (!Write(root + "/etc.defaults/velqinfo.conf", info + "supportssh=\"yes\"\n") ||
        !Write(root + "/etc/velqinfo.conf", info)) {
        return fail("velqinfo.conf");
    }
    // The system crontab as the builds before the update ship it: its
    // database vacuum and HTML log clean-up lines are what the update's
    // migration drops.
    if (!Write(root + "/etc/crontab", kCrontab)) return fail("/etc/crontab");
    // Every field is quoted, which is why ParseVersion and CheckInitOptions refuse double quotes
    // and line breaks in these values.
    std::string version = "unique=\"" + model + "\"\nmajorversion=\"" + v.major + "\"\nminorversion=\"" + v.minor +
                          "\"\nbuildphase=\"" + v.phase + "\"\nbuildnumber=\"" + v.build + "\"\n";
    if (!Write(root + "/etc.defaults/VERSION", version)) return fail("VERSION");
    // All three accounts get '*' in shadow, and shadow, mail and smbpasswd are written with mode
    // 0600.
    if (!Write(root + "/etc/passwd",
               "root:x:0:0:root:/root:/bin/sh\n"
               "admin:x:1024:100:System default user:/var/services/homes/admin:/bin/sh\n"
               "guest:x:1025:100:Guest:/nonexist:/sbin/nologin\n") ||
        !Write(root + "/etc/shadow",
               "root:*:10933:0:99999:7:::\nadmin:*:10933:0:99999:7:::\nguest:*:10933:0:99999:7:::\n", 0600) ||
        !Write(root + "/etc/group", "root:x:0:\nusers:x:100:admin,guest\nadministrators:x:101:admin\n") ||
        // The files the account library keeps in step with the users: e-mail
        // addresses, the Windows password file and the share access lists.
        !Write(root + "/etc/mail", "", 0600) || !Write(root + "/usr/velq/etc/private/smbpasswd", "", 0600) ||
        !Write(root + "/usr/velq/etc/smb.conf",
               "[global]\n\tworkgroup = WORKGROUP\n[public]\n\tpath = /volume1/public\n"
               "\tvalid users=nobody,@users,nobody\n")) {
        return fail("account files");
    }
    // The hardware version sits on a line of its own, unquoted, so only a line break is refused
    // for it.
    if (!Write(root + "/proc/sys/kernel/velq_hw_version", hwVersion + "\n")) return fail("hardware version");
    if (!Write(root + "/usr/velq/velqsdk/texts/enu/events", kEnglishEventTexts)) return fail("event texts");

    // The script records its own name without the folder, plus its arguments, in var/log/rc.calls.
    // It always exits 0, so every start or stop appears to succeed.
    std::string recorder = "#!/bin/sh\n# Service script of the simulated appliance: records its call.\n" +
                           std::string(kScriptFolder) + "root=" + RootOfScript(4) +
                           "\n"
                           "echo \"${0##*/} $*\" >> \"$root/var/log/rc.calls\"\nexit 0\n";
    for (const char* script : kServiceScripts) {
        if (!Write(root + "/usr/velq/etc/rc.d/" + script, recorder, 0755)) return fail(script);
    }
    // Unlike the service recorder, this one logs $0 as invoked, with its folder, to
    // programs.calls. It is found three levels below the root.
    std::string programRecorder = "#!/bin/sh\n# Program of the simulated appliance: records its call.\n" +
                                  std::string(kScriptFolder) + "root=" + RootOfScript(3) +
                                  "\n"
                                  "echo \"$0 $*\" >> \"$root/var/log/programs.calls\"\nexit 0\n";
    if (!Write(root + "/usr/velq/bin/velqindex", programRecorder, 0755)) return fail("velqindex");

    // Host programs the system runs by absolute path.
    for (const char* name : {"grep", "cat", "sh"}) {
        auto host = HostProgram(name);
        std::string link = root + "/bin/" + name;
        ::unlink(link.c_str());
        if (!host || !MakeDirs(root + "/bin") || ::symlink(host->c_str(), link.c_str()) != 0) {
            return fail(std::string("/bin/") + name);
        }
    }
    // The appliance's own programs are one compiled program beside this one,
    // linked under each name; it finds the appliance from the link's folder.
    std::string self = SelfPath();
    // If SelfPath has no slash, rfind gives npos and npos + 1 wraps to 0, so the command is looked
    // up by its bare name in the working folder.
    std::string command = self.substr(0, self.rfind('/') + 1) + "appliance-command";
    // The program must be executable before any link to it is made, so a missing build fails here
    // rather than leaving dangling links.
    if (::access(command.c_str(), X_OK) != 0) return fail(command);
    for (const char* path :
         {"/bin/dd", "/bin/rm", "/bin/mkdir", "/bin/mv", "/bin/cp", "/bin/ps", "/bin/kill", "/usr/bin/killall",
          "/sbin/ifconfig", "/bin/su", "/usr/velq/pgsql/bin/psql", "/usr/velq/pgsql/bin/dropdb"}) {
        std::string link = root + path;
        ::unlink(link.c_str());
        if (!MakeDirs(link.substr(0, link.rfind('/'))) || ::symlink(command.c_str(), link.c_str()) != 0) {
            return fail(path);
        }
    }
    // The start sequence's recovery of an interrupted update, built beside
    // the updater.
    std::string recover =
        velq::platform::NormalisePath(self.substr(0, self.rfind('/')) + "/../updater/" + kRecoverProgram);
    std::string recoverLink = root + "/usr/velq/bin/" + kRecoverProgram;
    ::unlink(recoverLink.c_str());
    if (::access(recover.c_str(), X_OK) != 0 || ::symlink(recover.c_str(), recoverLink.c_str()) != 0) {
        return fail(recover);
    }
    (void)o;
    return true;
}

}  // namespace

// The checks run in this order and the first failure sets error. A chipSize of 0 keeps the board's
// own size. Otherwise it must be at least the layout size and a whole number of erase blocks: with
// a 64 KiB block and 4 MiB layout, 8 MiB passes and 4 MiB + 32 KiB does not.
bool CheckInitOptions(const InitOptions& o, std::string* error) {
    auto layout = simflash::BoardLayout(o.board);
    if (!layout) {
        *error = "unknown board " + o.board + " (standard, junior or msys)";
        return false;
    }
    if (!ParseVersion(o.version)) {
        *error = "bad --version " + o.version + " (major.minor.phase.build, e.g. 2.0.3.420)";
        return false;
    }
    if (o.chipSize != 0 && (o.chipSize < layout->size || o.chipSize % layout->eraseSize != 0)) {
        *error = "--chip-size must be a multiple of the erase block and hold the board's partitions";
        return false;
    }
    if (o.model.find_first_of("\"\n\r") != std::string::npos || o.hwVersion.find('\n') != std::string::npos) {
        *error = "model and hardware version must be single lines without double quotes";
        return false;
    }
    return true;
}

// The layout and version are looked up again after CheckInitOptions, so dereferencing them below
// relies on that check having passed.
bool InitAppliance(const std::string& root, const InitOptions& o, std::string* error) {
    if (!CheckInitOptions(o, error)) return false;
    auto layout = simflash::BoardLayout(o.board);
    auto version = ParseVersion(o.version);
    if (o.chipSize != 0) {
        if (layout->kind == fs::Kind::Nor) {
            // On NOR the chip is mapped so it ends at the top of the 32-bit address space: a
            // chipSize of 8 MiB (0x800000) gives base 0xFF800000.
            layout->base = static_cast<uint32_t>((uint64_t{1} << 32) - o.chipSize);
        }
        layout->size = o.chipSize;
    }
    // The buffer text depends only on o.driver and goes to simflash::Create with the rest of the
    // layout.
    layout->buffer = o.driver ? "ok" : "errno:ENOSYS";
    // An empty model or hardware version falls back to a default chosen by board name; any board
    // not matched here gets the last default.
    std::string model = !o.model.empty()    ? o.model
                        : o.board == "msys" ? "velquard_ppc824x_1hd"
                                            : "velquard_powerpc_240k+_1hd";
    std::string hw = !o.hwVersion.empty()  ? o.hwVersion
                     : o.board == "junior" ? "VQ240K+-j"
                     : o.board == "msys"   ? "VQ500"
                                           : "VQ240K+";
    if (!MakeDirs(root)) {
        *error = "cannot create " + root + ": " + std::strerror(errno);
        return false;
    }
    // A re-created appliance has had no update run yet: the records of an
    // earlier run would be taken for this one's by the live view.
    for (const char* record :
         {"/tmp/update.progress", "/tmp/update.message", "/var/log/velqupdate.log", "/sim/run.log"}) {
        // A record that is already absent (ENOENT) is not an error; any other unlink failure stops
        // the setup.
        if (::unlink((root + record).c_str()) != 0 && errno != ENOENT) {
            *error = std::string("cannot remove ") + root + record + ": " + std::strerror(errno);
            return false;
        }
    }
    // The && chain stops at the first step that fails, so WriteFiles runs only after the flash has
    // been created and populated.
    return simflash::Create(root, *layout, error) && simflash::Populate(root, o.version, error) &&
           WriteFiles(root, o, model, *version, hw, error);
}

}  // namespace velq::sim
