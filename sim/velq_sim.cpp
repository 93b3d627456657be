// velq-sim: creates and inspects simulated appliances.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/sim/faults.hpp"
#include "platform/sim/flash_state.hpp"
#include "platform/sim/state_file.hpp"
#include "sim/flash_tools.hpp"
#include "platform/root.hpp"
#include "sim/appliance.hpp"
#include "sim/boot.hpp"
#include "sim/flash_map.hpp"
#include "sim/package.hpp"
#include "sim/package_signing.hpp"
#include "sim/timing_report.hpp"
#include "velq/eventlog.h"
#include "velq/mtd.h"

namespace fs = velq::platform::flashsim;
namespace simflash = velq::sim::flash;

namespace {

// velq-sim events' options.
struct EventsOptions {
    // The --lang parser replaces this default; Events falls back to it, with a warning, when ROOT
    // has no texts for the chosen language.
    std::string lang = "enu";
    // --class accepts only 1 to 7, so 0 can only come from this default, and Events passes it
    // unchanged to VELQLogRender.
    int logClass = 0;  // 0: every log class
};

// What a command line asks for: ROOT, the operands after it, and what the
// options' parsers made of their values.
struct Request {
    // Always the result of AbsoluteRoot on the word after the command; for keygen it is the PREFIX
    // of the key files rather than an appliance folder.
    std::string root;
    // For a command with options, the words after ROOT up to the first word beginning with '-'.
    // For a command without options, every word after ROOT, including ones such as -o or --list.
    std::vector<std::string> operands;
    // Only the options of the command being run are filled in by parsers; every other part keeps
    // its default values.
    velq::sim::InitOptions init;
    velq::sim::PackageOptions package;
    velq::sim::WatchOptions watch;
    velq::sim::timing::TimingOptions timing;
    EventsOptions events;
};

// An option's parser stores its value (nullptr for a flag) in the request,
// or says why the value cannot be taken.
using Refusal = std::optional<std::string>;
using OptionParser = Refusal (*)(Request& request, std::string_view option, const char* value);

// One row of a command's option table. The name is compared exactly with a whole command-line
// word, so there are no abbreviations and no --name=value forms.
struct Option {
    std::string_view name;
    std::string_view value;  // its value as the usage names it; empty: a flag
    OptionParser parse;
    bool required = false;
    // ParseArguments refuses this option when the named one was not also given. OptionSynopsis
    // prints it inside that option's brackets.
    std::string_view within = {};  // only together with this option
};

// The one number parser of the command line: decimal or 0x hexadecimal,
// within [low, high].
std::optional<unsigned long long> Number(const char* text, unsigned long long low, unsigned long long high) {
    // Base 0 lets strtoull accept decimal, 0x hexadecimal and also leading-zero octal: "0x2000"
    // gives 8192, and "010" gives 8. errno is cleared because strtoull sets it only on overflow
    // (ERANGE).
    char* end = nullptr;
    errno = 0;
    unsigned long long value = std::strtoull(text, &end, 0);
    // strtoull accepts a minus sign and wraps the value, so a leading '-' is refused outright. A
    // trailing character (end not at '\0') or an empty text (end == text) is also refused.
    // Example: "12k" stops at 'k' and fails.
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || value < low || value > high) {
        return std::nullopt;
    }
    return value;
}

// The message names the option and its raw value, e.g. "bad --class 8".
Refusal Bad(std::string_view option, const char* value) { return "bad " + std::string(option) + " " + value; }

// The parsers, each storing into one field of one command's options.
template <auto Part, auto Field>
Refusal Text(Request& request, std::string_view, const char* value) {
    (request.*Part).*Field = value;
    // Part selects a member of Request and Field a member of that part. A repeated option simply
    // overwrites the earlier value, so the last one wins.
    return std::nullopt;
}

// Flag options have an empty value name, so ParseArguments passes nullptr as the value, and it is
// ignored here.
template <auto Part, auto Field>
Refusal Flag(Request& request, std::string_view, const char*) {
    (request.*Part).*Field = true;
    return std::nullopt;
}

// Low and High must fit the target field, because the cast below does not check. Examples: --pid
// is capped at 0x7FFFFFFF for an int, and --class at 7.
template <auto Part, auto Field, unsigned long long Low, unsigned long long High>
Refusal Count(Request& request, std::string_view option, const char* value) {
    auto number = Number(value, Low, High);
    if (!number) return Bad(option, value);
    auto& field = (request.*Part).*Field;
    // The field's own type is taken from the reference through decltype, so one template serves
    // int and unsigned fields alike.
    field = static_cast<std::remove_reference_t<decltype(field)>>(*number);
    return std::nullopt;
}

// FILE=NUMBER into a map from file to number (--grow, --size).
template <auto Part, auto Field, unsigned long long Low, unsigned long long High>
Refusal FileCount(Request& request, std::string_view option, const char* value) {
    // Splits at the last '=', so a file name may itself contain '=': "a=b=3" stores 3 under "a=b".
    // "=3" (equals at 0) is refused because it has no file name, and a value with no '=' at all is
    // refused too.
    std::string_view text = value;
    size_t equals = text.rfind('=');
    auto number = equals == std::string_view::npos ? std::nullopt : Number(value + equals + 1, Low, High);
    if (equals == 0 || !number) return Bad(option, value);
    auto& files = (request.*Part).*Field;
    // The same file given twice keeps the later number. The value is cast to the map's
    // mapped_type, which the Low and High bounds must fit.
    files[std::string(text.substr(0, equals))] =
        static_cast<typename std::remove_reference_t<decltype(files)>::mapped_type>(*number);
    return std::nullopt;
}

// Empty pieces are skipped: "a,,b" gives a and b, while "," alone leaves nothing and is refused. A
// second --images appends to the first list instead of replacing it.
Refusal ImageList(Request& request, std::string_view, const char* value) {
    std::stringstream in(value);
    for (std::string image; std::getline(in, image, ',');) {
        if (!image.empty()) request.package.images.push_back(image);
    }
    if (request.package.images.empty()) return "--images needs at least one file";
    return std::nullopt;
}

// A repeatable option: each value is added to the list.
template <auto Part, auto Field>
Refusal TextList(Request& request, std::string_view, const char* value) {
    ((request.*Part).*Field).emplace_back(value);
    return std::nullopt;
}

// The name is joined into a path under ROOT by Events, so empty, ".", ".." and any name with '/'
// are refused to keep it to one folder level.
Refusal Language(Request& request, std::string_view, const char* value) {
    std::string_view lang = value;
    if (lang.empty() || lang == "." || lang == ".." || lang.find('/') != std::string_view::npos) {
        return "bad --lang " + std::string(lang) + " (the name of a text folder, e.g. enu)";
    }
    request.events.lang = lang;
    return std::nullopt;
}

using velq::sim::InitOptions;
using velq::sim::PackageOptions;
using velq::sim::WatchOptions;
using velq::sim::timing::TimingOptions;
// Pointers to Request's members, used as the Part template argument of the parsers in the tables
// below.
constexpr auto kInit = &Request::init;
constexpr auto kPackage = &Request::package;
constexpr auto kWatch = &Request::watch;
constexpr auto kTiming = &Request::timing;
constexpr auto kEvents = &Request::events;

// --board is the only required option in any table; --update-key uses TextList, so every
// occurrence is kept.
constexpr Option kInitOptions[] = {
    {"--board", "standard|junior|msys", Text<kInit, &InitOptions::board>, true},
    {"--model", "ID", Text<kInit, &InitOptions::model>},
    {"--version", "M.m.P.B", Text<kInit, &InitOptions::version>},
    {"--chip-size", "BYTES", Count<kInit, &InitOptions::chipSize, 1, 0x80000000ull>},
    {"--hw-version", "TEXT", Text<kInit, &InitOptions::hwVersion>},
    {"--driver", "", Flag<kInit, &InitOptions::driver>},
    {"--update-key", "FILE.pub", TextList<kInit, &InitOptions::updateKeys>},
};

// Neither option is required; without them Events shows every class in enu.
constexpr Option kEventsOptions[] = {
    {"--lang", "LANG", Language},
    {"--class", "N", Count<kEvents, &EventsOptions::logClass, 1, 7>},
};

// --grow accepts 1 to 4096 blocks; --size accepts 0 up to 0xFFFFFFFF bytes, so a zero-length image
// can be asked for.
constexpr Option kPackageOptions[] = {
    {"--model", "ID", Text<kPackage, &PackageOptions::model>},
    {"--version", "M.m.P.B", Text<kPackage, &PackageOptions::version>},
    {"--images", "FILE,...", ImageList},
    {"--grow", "FILE=BLOCKS", FileCount<kPackage, &PackageOptions::grow, 1, 4096>},
    {"--size", "FILE=BYTES", FileCount<kPackage, &PackageOptions::sizes, 0, 0xFFFFFFFFull>},
    {"--hda1", "", Flag<kPackage, &PackageOptions::userArchive>},
    {"--updater", "PATH", Text<kPackage, &PackageOptions::updater>},
    {"--update-keys", "DIR", Text<kPackage, &PackageOptions::updateKeys>},
    {"--sign", "KEY.sec", Text<kPackage, &PackageOptions::signKey>},
};

// --interval is bounded to 1 ms through 60000 ms; neither option is required.
constexpr Option kWatchOptions[] = {
    {"--pid", "PID", Count<kWatch, &WatchOptions::pid, 1, 0x7FFFFFFF>},
    {"--interval", "MS", Count<kWatch, &WatchOptions::intervalMs, 1, 60000>},
};

// --before is tied to --package through its within field. In the usage this reads as [--package
// DIR [--before CHIP]].
constexpr Option kTimingOptions[] = {
    {"--package", "DIR", Text<kTiming, &TimingOptions::packageDir>},
    {"--before", "CHIP", Text<kTiming, &TimingOptions::before>, false, "--package"},
};

// A command line that cannot be understood exits with 2, anything that
// fails on a well-formed command with 1.
constexpr int kFailed = 1;
// Returned by Usage and so also by ParseArguments on any refusal; main returns the status of
// ParseArguments unchanged.
constexpr int kUsageError = 2;

// Declared ahead because Usage needs the text, and UsageText is built from kCommands, which is
// defined further down.
std::string UsageText();

// Prints the error, a blank line and the whole usage text, all to stderr, and returns 2.
int Usage(const std::string& error) {
    std::fprintf(stderr, "velq-sim: %s\n\n%s", error.c_str(), UsageText().c_str());
    return kUsageError;
}

// Prints a single line to stderr and returns 1.
int Failed(const std::string& error) {
    std::fprintf(stderr, "velq-sim: %s\n", error.c_str());
    return kFailed;
}

// Every command but init needs an appliance that init made; say so before
// anything is read or written in the folder.
std::optional<std::string> NotAnAppliance(const std::string& root) {
    // stat follows symbolic links, so a link to an appliance folder passes. The checks run in
    // order: the path exists, it is a folder, and it holds a regular sim/flash.conf. Each refusal
    // names the first check that fails.
    struct stat st {};
    std::string create = "; make one with: velq-sim init " + root + " --board standard";
    if (::stat(root.c_str(), &st) != 0) return root + ": no such folder, so no simulated appliance" + create;
    if (!S_ISDIR(st.st_mode)) return root + " is not a folder";
    if (::stat(fs::ConfigPath(root).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return root + " is not a simulated appliance (it has no sim/flash.conf)" + create;
    }
    return std::nullopt;
}

// main refuses the result when it is exactly "/".
std::string AbsoluteRoot(const char* arg) { return velq::platform::NormalisePath(arg); }

// Options that CheckInitOptions refuses count as a command-line mistake (status 2); only a failure
// to create the appliance is status 1.
int Init(const Request& request) {
    const velq::sim::InitOptions& options = request.init;
    const std::string& root = request.root;
    std::string error;
    if (!velq::sim::CheckInitOptions(options, &error)) return Usage("init: " + error);
    if (!velq::sim::InitAppliance(root, options, &error)) return Failed("init " + root + ": " + error);
    std::printf("simulated %s appliance created in %s\n", options.board.c_str(), root.c_str());
    return 0;
}

// Sync runs before LoadConfig so the tables reflect chip and partition files that agree. The FIS
// table appears only for NOR flash that has a directory device.
int Fis(const std::string& root) {
    fs::Config config;
    std::string error;
    if (!simflash::Sync(root, &error) || !fs::LoadConfig(root, &config, &error)) return Failed(error);
    if (config.kind == fs::Kind::Nor && config.fisDevice >= 0) {
        const fs::Window* dir = config.Find(config.fisDevice);
        std::string bytes;
        // A missing window and a failed read are reported the same way, as a directory that is not
        // on the chip, and the window table still follows.
        if (dir == nullptr || !simflash::ReadChip(root, dir->start, dir->size, &bytes)) {
            std::printf("FIS directory: /dev/mtd%d is not on the chip\n", config.fisDevice);
        } else {
            std::printf("FIS directory on /dev/mtd%d\n", config.fisDevice);
            std::printf("  #  %-16s %-10s  %-10s  %-10s  %-10s\n", "name", "flash base", "mem base", "size",
                        "data len");
            size_t at = 0;
            // Entries are FIS_ENTRY_SIZE bytes apart. An entry whose first byte is 0xFF ends the
            // directory; a partial entry at the end of the window is never decoded.
            for (; at + FIS_ENTRY_SIZE <= bytes.size(); at += FIS_ENTRY_SIZE) {
                const auto* raw = reinterpret_cast<const unsigned char*>(bytes.data() + at);
                if (raw[0] == 0xFF) break;
                FIS_ENTRY entry{};
                VELQFISEntryDecode(raw, &entry);
                std::printf("%3zu  %-16.16s 0x%08X  0x%08X  0x%08X  0x%08X\n", at / FIS_ENTRY_SIZE, entry.szName,
                            entry.ulFlashBase, entry.ulMemBase, entry.ulSize, entry.ulDataLength);
            }
            // Reached with this condition true only when no 0xFF entry was found before the window
            // ran out; after the break the entry still fits, so nothing extra is printed.
            if (at + FIS_ENTRY_SIZE > bytes.size()) std::printf("  (no end mark)\n");
        }
        std::printf("\n");
    }
    // Every board prints the chip line and the table of windows, whether or not a FIS table was
    // printed above it.
    std::printf("%s at 0x%08X, size 0x%08X, erase block 0x%08X\n",
                config.kind == fs::Kind::Nor ? "NOR flash chip" : "M-Systems disk", config.base, config.size,
                config.eraseSize);
    std::printf("  device     %-10s  %-10s  %-10s  %-8s  %-12s  %s\n", "start", "size", "data len", "lock", "status",
                "name");
    for (const auto& w : config.windows) {
        std::printf("  /dev/mtd%-2d 0x%08X  0x%08X  0x%08X  %-8s  %-12s  %s\n", w.index, w.start, w.size, w.dataLength,
                    w.locked ? "locked" : "unlocked", fs::StateText(w).c_str(), w.name.c_str());
    }
    return 0;
}

// Each problem is printed on its own line; the exit status is 1 when there is any problem, even
// though this is not a failed command.
int Check(const std::string& root) {
    auto problems = simflash::Check(root);
    for (const auto& problem : problems) std::printf("%s\n", problem.c_str());
    if (problems.empty()) std::printf("the flash is sound\n");
    return problems.empty() ? 0 : 1;
}

// Takes three forms: --list and --clear must each be the only word after ROOT. Any other words,
// including "--list x", are joined into one fault line.
int Fault(const Request& request) {
    const std::string& root = request.root;
    const std::vector<std::string>& words = request.operands;
    std::string path = fs::FaultsPath(root);
    if (words.size() == 1 && words[0] == "--list") {
        FILE* fp = std::fopen(path.c_str(), "r");
        if (fp == nullptr) return Failed("cannot read the fault script " + path + ": " + std::strerror(errno));
        // fgets may split a line longer than the buffer, but the pieces are written back to back,
        // so the script is still copied unchanged.
        char line[1024];
        while (std::fgets(line, sizeof line, fp) != nullptr) std::fputs(line, stdout);
        std::fclose(fp);
        return 0;
    }
    if (words.size() == 1 && words[0] == "--clear") {
        // The config is loaded only to refuse a broken appliance before the script is replaced;
        // its contents are not used.
        fs::Config config;
        std::string error;
        if (!fs::LoadConfig(root, &config, &error)) return Failed(error);
        // Replaced whole: the simulator reading it meanwhile sees the old
        // script or the empty one, never a cut one.
        if (!velq::platform::sim::ReplaceFile(path,
                                              "# Fault script of the simulated flash (docs/simulated-flash.md).\n")) {
            return Failed("cannot write the fault script " + path + ": " + std::strerror(errno));
        }
        return 0;
    }
    std::string line;
    // Words are joined with single spaces: "fail", "erase", "/dev/mtd2", "1", "EIO" become "fail
    // erase /dev/mtd2 1 EIO".
    for (const auto& word : words) line += (line.empty() ? "" : " ") + word;
    std::string error;
    // A line the script cannot parse is a mistake in the command line; one
    // that the board cannot take (a device it lacks) is a failure.
    if (!fs::ParseFaultLine(line, &error)) return Usage("fault: " + error);
    if (!simflash::AddFault(root, line, &error)) return Failed("fault: " + error);
    return 0;
}

// Reads the whole chip from config.base for config.size bytes into memory before the output file
// is opened, so a failed read leaves no file behind.
int Dump(const std::string& root, const char* file) {
    fs::Config config;
    std::string error, bytes;
    if (!fs::LoadConfig(root, &config, &error)) return Failed(error);
    if (!simflash::ReadChip(root, config.base, config.size, &bytes)) {
        return Failed("cannot read the chip image of " + root + ": " + std::strerror(errno));
    }
    // "-" means standard output, which is flushed rather than closed so later output to stdout
    // still works.
    FILE* fp = std::strcmp(file, "-") == 0 ? stdout : std::fopen(file, "wb");
    if (fp == nullptr) return Failed(std::string(file) + ": " + std::strerror(errno));
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), fp) == bytes.size();
    // The close or flush result is combined with the write result, so a write error that shows up
    // only at fclose is still reported. errno is whatever the last failing call left.
    ok = (fp == stdout ? std::fflush(fp) : std::fclose(fp)) == 0 && ok;
    if (!ok) return Failed("cannot write the chip image to " + std::string(file) + ": " + std::strerror(errno));
    return 0;
}

// Only a language other than enu is checked, by testing ROOT plus the texts path. When it is
// missing the command warns and continues in enu instead of failing.
int Events(const Request& request) {
    const std::string& root = request.root;
    std::string lang = request.events.lang;
    int logClass = request.events.logClass;
    // Without texts every event would print as its raw code.
    std::string texts = "/usr/velq/velqsdk/texts/" + lang + "/events";
    struct stat st {};
    if (lang != "enu" && ::stat((root + texts).c_str(), &st) != 0) {
        std::fprintf(stderr, "velq-sim: the appliance has no event texts in language %s (%s); showing English\n",
                     lang.c_str(), texts.c_str());
        lang = "enu";
    }
    // The event log reads the appliance's files through the simulation root.
    ::setenv("VELQ_ROOT", root.c_str(), 1);
    int shown = VELQLogRender(stdout, lang.c_str(), logClass);
    if (shown < 0) return Failed("cannot read the event logs of " + root);
    // No events is not a failure; the note goes to stderr so stdout holds only rendered events.
    if (shown == 0) std::fputs("no events recorded\n", stderr);
    return 0;
}

int Package(const Request& request) {
    // A copy, because the const request cannot take the folder. operands[0] exists because
    // package's minOperands of 1 is enforced by ParseArguments.
    velq::sim::PackageOptions options = request.package;
    options.folder = request.operands[0];
    std::string error;
    if (!velq::sim::BuildPackage(request.root, options, &error)) return Failed("package: " + error);
    return 0;
}

// The key pair's files are PREFIX.sec and PREFIX.pub, taken as given (the
// main normalised it as it does a ROOT).
int Keygen(const Request& request) {
    std::string error;
    if (!velq::sim::signing::MakeKeyPair(request.root, &error)) return Failed("keygen: " + error);
    std::printf("key pair written: %s.sec (secret, keep it) and %s.pub (for the appliance)\n", request.root.c_str(),
                request.root.c_str());
    return 0;
}

// kill with signal 0 only probes the process. Only ESRCH is refused, so a process that exists but
// belongs to another user (EPERM) is still watched.
int Watch(const Request& request) {
    const velq::sim::WatchOptions& options = request.watch;
    // A process that is gone would leave the view waiting for ever.
    if (options.pid > 0 && ::kill(options.pid, 0) != 0 && errno == ESRCH) {
        return Failed("watch: no process " + std::to_string(options.pid) + " is running");
    }
    return velq::sim::WatchProgress(request.root, options);
}

// Its one form, -o FILE.svg, is its operands.
int Map(const Request& request) {
    const std::vector<std::string>& args = request.operands;
    if (args.size() != 2 || args[0] != "-o" || args[1].empty()) return Usage("map needs -o FILE.svg");
    std::string error;
    if (!velq::sim::WriteFlashMap(request.root, args[1], &error)) return Failed("map: " + error);
    std::printf("flash map of %s written to %s\n", request.root.c_str(), args[1].c_str());
    return 0;
}

// Returns 0 without printing on success.
int Sync(const std::string& root) {
    std::string error;
    if (!simflash::Sync(root, &error)) return Failed(error);
    return 0;
}

// velq-sim's commands: the usage, the parsing of each command line and the
// dispatch all follow from this table.
struct Command {
    std::string_view name;
    std::string_view operands;  // after ROOT, as the usage names them
    // Checked by ParseArguments for commands with options and by CountFits for those without.
    int minOperands;
    // For a command with options, ParseArguments stops taking operands at this count. CountFits
    // ignores this field for such a command.
    int maxOperands;  // -1: any
    std::span<const Option> options;
    // When false, main requires ROOT to be an appliance before any option is parsed.
    bool creates;  // works on a folder that is not an appliance yet
    int (*run)(const Request& request);
    // Beside or under the command in the usage, one line per line.
    std::string_view help;
    std::string_view otherForm = {};  // a second form, shown after the help
    // Used in the usage and in main's message when the word is missing, e.g. "keygen: PREFIX is
    // missing".
    std::string_view first = "ROOT";  // what the word after the command names
};

// The order of rows is the order of the usage. FindCommand returns the first row whose name
// matches.
constexpr Command kCommands[] = {
    {"init", "", 0, 0, kInitOptions, true, Init,
     "create a complete simulated appliance in ROOT (replacing its flash and\n"
     "forgetting the records of an earlier update run):\n"
     "settings, version and account files, the flash with its FIS\n"
     "directory, the kernel's hardware version, /volume1, /writeable, the\n"
     "service scripts (which record their calls in ROOT/var/log/rc.calls)\n"
     "and the programs the system runs by absolute path. --driver makes\n"
     "the flash driver's buffer call succeed (default: ENOSYS).\n"
     "--update-key (repeatable) installs a signify public key that the\n"
     "appliance trusts for update packages (default: none, so unsigned\n"
     "packages are accepted)."},
    {"fis",
     "",
     0,
     0,
     {},
     false,
     [](const Request& r) { return Fis(r.root); },
     "the FIS directory and the partition windows as tables"},
    {"check",
     "",
     0,
     0,
     {},
     false,
     [](const Request& r) { return Check(r.root); },
     "everything the simulator finds wrong with the flash;\n"
     "exit status 0 only when the flash is sound"},
    {"fault",
     "FAULT",
     1,
     -1,
     {},
     false,
     Fault,
     "add a fault to ROOT/sim/faults, e.g.\n"
     "  fail erase /dev/mtd2 1 EIO    (the 1st erase fails)\n"
     "  fail open mtd1 * ENOENT       (every open fails)\n"
     "  corrupt /dev/mtd1 0x2000 2    (2nd read-back flipped)\n"
     "  fail dd /dev/mtd3 1           (a /bin/dd fails)\n"
     "  cut erase /dev/mtd1 2 torn    (the power fails in the 2nd erase)\n"
     "  flashtype 0x1 | flashtype errno EIO\n"
     "  buffer ok | buffer errno ENOMEM\n"
     "operations: open getinfo erase lock unlock setgeometry\n"
     "modifyentry msysformat msyspartition msysreport dd; a cut\n"
     "strikes erase write setgeometry modifyentry msysformat\n"
     "msyspartition msysreport dd, notbegun, torn or done",
     "--list | --clear"},
    {"dump",
     "FILE",
     1,
     1,
     {},
     false,
     [](const Request& r) { return Dump(r.root, r.operands[0].c_str()); },
     "write the chip image to FILE (- for standard output)"},
    {"sync",
     "",
     0,
     0,
     {},
     false,
     [](const Request& r) { return Sync(r.root); },
     "bring chip and partition files into agreement now"},
    {"map",
     "-o FILE.svg",
     0,
     2,
     {},
     false,
     Map,
     "draw the flash as a picture (SVG, for a browser): the\n"
     "partitions to scale with their data lengths and locks,\n"
     "unused space, what the last update run moved, resized\n"
     "or wrote (ROOT/sim/run.log) and the findings of check"},
    {"events", "", 0, 0, kEventsOptions, false, Events,
     "the events recorded in the appliance's event logs, oldest\n"
     "first (LANG: text folder, default enu; N: one log class)"},
    {"package", "DIR", 1, 1, kPackageOptions, false, Package,
     "write an update package for the appliance into DIR (inside ROOT, e.g.\n"
     "ROOT/volume1/upd@te): VERSION (default: the installed model and\n"
     "version with the next build number), the images with the sizes of\n"
     "the current FIS directory's data lengths (default: every partition's\n"
     "image but RedBoot Config and FIS Directory), a copy of the updater.\n"
     "--grow makes an image BLOCKS erase blocks larger than its partition,\n"
     "--size sets its size; --hda1 adds a user archive hda1.tgz;\n"
     "--update-keys copies DIR's *.pub into DIR/update-keys/ (the keys\n"
     "the appliance trusts after the update); --sign signs every file\n"
     "with the secret key into SHA256.sig (signify -C verifies it)"},
    {"keygen",
     "",
     0,
     0,
     {},
     true,
     Keygen,
     "make an Ed25519 key pair for signing packages:\n"
     "PREFIX.sec and PREFIX.pub in signify's formats, the\n"
     "secret key without a passphrase; never replaces a file",
     {},
     "PREFIX"},
    {"watch", "", 0, 0, kWatchOptions, false, Watch,
     "draw the progress of an update run live, from\n"
     "ROOT/tmp/update.progress and update.message; ends when\n"
     "PID has exited, or (without --pid) at the final record\n"
     "of a run that starts after it, and say how the run\n"
     "ended (updated, failed and rolled back ...); exit\n"
     "status: the run's"},
    {"boot",
     "",
     0,
     0,
     {},
     false,
     [](const Request& r) { return velq::sim::boot::Boot(r.root, stdout); },
     "start the board again, as after a power cut: what its boot\n"
     "loader finds (the kernel and the ramdisk each a complete image\n"
     "the board was given, at the place and length the FIS directory\n"
     "names, or why not), then the kernel's partitions from the\n"
     "directory, /tmp emptied, the recovery program of an interrupted\n"
     "update and the services; status 0 when the board boots, 1 when\n"
     "it cannot"},
    {"timing", "", 0, 0, kTimingOptions, false,
     [](const Request& r) { return velq::sim::timing::TimingCommand(r.root, r.timing); },
     "what the last update run would cost a NOR board, from\n"
     "ROOT/sim/run.log: device time per phase, the projected\n"
     "duration, how long kernel and ramdisk had no content;\n"
     "with --package the physical minimum of that package\n"
     "against the flash now, or against CHIP (a velq-sim dump\n"
     "taken before the run); status 1 without a run log"},
};

// Printed before the command list; kUsageTail follows the --help row.
constexpr std::string_view kUsageHead =
    "usage: velq-sim COMMAND ROOT [ARGS]\n"
    "\n"
    "A simulated appliance is a folder that the updater and the library use as\n"
    "their file system when VELQ_ROOT names it, with a simulated flash behind\n"
    "/dev/mtd0.. (state in ROOT/sim, described in docs/simulated-flash.md).\n"
    "\n"
    "commands:\n";

constexpr std::string_view kUsageTail =
    "\n"
    "Every command but init needs ROOT to be a simulated appliance. Exit status:\n"
    "0 done, 1 failed, 2 a command line velq-sim does not understand.\n"
    "\n"
    "The appliance's /bin/dd, /bin/rm, /bin/mkdir, /bin/mv, /bin/cp, /bin/ps,\n"
    "/bin/kill, /usr/bin/killall, /sbin/ifconfig, /bin/su and\n"
    "/usr/velq/pgsql/bin/psql and dropdb are links to appliance-command, found\n"
    "beside velq-sim. All of them keep to ROOT: ps, kill and killall see only\n"
    "processes running with this VELQ_ROOT, su runs a command for a user of\n"
    "ROOT/etc/passwd, psql and dropdb record their calls and reach the\n"
    "PostgreSQL server named in ROOT/sim/pgsql.conf (docs/simulated-database.md).\n";

// How an option reads in a command's synopsis; those that go only with it
// are nested in its brackets.
std::string OptionSynopsis(const Command& command, const Option& option) {
    // Recurses into options whose within names this one, so nesting can be any depth. A required
    // option is printed without brackets, e.g. "--board standard|junior|msys".
    std::string text(option.name);
    if (!option.value.empty()) text += " " + std::string(option.value);
    for (const Option& inner : command.options) {
        if (inner.within == option.name) text += " " + OptionSynopsis(command, inner);
    }
    return option.required ? text : "[" + text + "]";
}

// The command's synopsis in lines of at most kWidth columns.
std::vector<std::string> Synopsis(const Command& command) {
    // Lines start with two spaces; continuation lines are indented 11 columns. A word longer than
    // the width still goes on a line of its own.
    constexpr size_t kWidth = 79;
    const std::string continuation(11, ' ');
    // The first word joins the command name with what it takes first, e.g. "keygen PREFIX". Only
    // top-level options appear as words, because nested ones are already inside their outer
    // option's text.
    std::vector<std::string> words{std::string(command.name) + " " + std::string(command.first)};
    if (!command.operands.empty()) words.emplace_back(command.operands);
    for (const Option& option : command.options) {
        if (option.within.empty()) words.push_back(OptionSynopsis(command, option));
    }
    std::vector<std::string> lines{"  " + words[0]};
    for (size_t i = 1; i < words.size(); ++i) {
        // The 1 counts the space that joins the word. A word that would pass column 79 starts a
        // new, indented line instead.
        if (lines.back().size() + 1 + words[i].size() > kWidth) {
            lines.push_back(continuation + words[i]);
        } else {
            lines.back() += " " + words[i];
        }
    }
    return lines;
}

// A short synopsis has its help beside it, a longer one under it, and one
// that takes several lines has it less indented.
std::string UsageText() {
    // Help text starts in column 20 whenever it fits beside the synopsis.
    constexpr size_t kHelpColumn = 20;
    std::string text(kUsageHead);
    // Prints one line for each newline-separated piece of the help. The loop runs while at <=
    // size, so a help with no final newline still prints its last piece, and an empty help prints
    // the prefix once. Only the first line gets the synopsis as its prefix.
    auto help = [&text](std::string_view lines, std::string first, size_t indent) {
        for (size_t at = 0; at <= lines.size();) {
            size_t end = std::min(lines.find('\n', at), lines.size());
            text += first + std::string(lines.substr(at, end - at)) + "\n";
            first = std::string(indent, ' ');
            at = end + 1;
        }
    };
    for (const Command& command : kCommands) {
        std::vector<std::string> synopsis = Synopsis(command);
        // The +2 keeps at least two spaces before the help. "  fault ROOT FAULT" is 18 columns, so
        // 18+2 = 20 fits beside it, while "  map ROOT -o FILE.svg" is 22 and goes under it.
        if (synopsis.size() == 1 && synopsis[0].size() + 2 <= kHelpColumn) {
            help(command.help, synopsis[0] + std::string(kHelpColumn - synopsis[0].size(), ' '), kHelpColumn);
        } else {
            for (const auto& line : synopsis) text += line + "\n";
            // A synopsis wrapped over several lines gets its help indented 6; a single long line
            // keeps column 20.
            size_t indent = synopsis.size() == 1 ? kHelpColumn : 6;
            help(command.help, std::string(indent, ' '), indent);
        }
        if (!command.otherForm.empty()) {
            text += "  " + std::string(command.name) + " " + std::string(command.first) + " " +
                    std::string(command.otherForm) + "\n";
        }
    }
    // "  --help" is 8 columns, so 12 spaces put "this text" in column 20, like the commands' help.
    text += "  --help" + std::string(kHelpColumn - 8, ' ') + "this text\n";
    text += kUsageTail;
    return text;
}

// A linear search on exact names; there are no abbreviations.
const Command* FindCommand(std::string_view name) {
    for (const auto& command : kCommands) {
        if (command.name == name) return &command;
    }
    return nullptr;
}

// The number of words after ROOT; a command with options takes any number.
bool CountFits(const Command& command, int count) {
    // Options take values, so the words cannot be counted here for a command that has them;
    // ParseArguments checks its operands instead. Example: dump with two words gives 2 > 1, which
    // is refused.
    if (count < command.minOperands) return false;
    return !command.options.empty() || command.maxOperands < 0 || count <= command.maxOperands;
}

// The words after ROOT: the operands first, then the options, each through
// its parser.
int ParseArguments(const Command& command, int argc, char** argv, Request* request) {
    // For commands without options every word is kept as an operand, even one starting with '-',
    // which is what lets fault take --list and map take -o.
    int at = 0;
    if (command.options.empty()) {
        for (; at < argc; ++at) request->operands.emplace_back(argv[at]);
        return 0;
    }
    // Operands end at the first word starting with '-' or once maxOperands have been taken. For
    // init (max 0) none are taken, so a stray word reaches the option lookup as an unknown option;
    // -1 never equals at, so it sets no limit.
    for (; at < argc && at != command.maxOperands && argv[at][0] != '-'; ++at) {
        request->operands.emplace_back(argv[at]);
    }
    if (static_cast<int>(request->operands.size()) < command.minOperands) {
        return Usage(std::string(command.name) + " needs " + std::string(command.operands) + " before its options");
    }
    // Names of the options seen, with repeats; they are checked only after every word is parsed,
    // so the order of options on the line does not matter.
    std::vector<std::string_view> given;
    auto find = [&command](std::string_view name) -> const Option* {
        for (const Option& option : command.options) {
            if (option.name == name) return &option;
        }
        return nullptr;
    };
    for (; at < argc; ++at) {
        std::string_view arg = argv[at];
        const Option* option = find(arg);
        if (option == nullptr) return Usage("unknown option " + std::string(arg));
        const char* value = nullptr;
        if (!option->value.empty()) {
            if (at + 1 >= argc) return Usage("missing value of " + std::string(arg));
            // The next word is taken as the value even when it starts with '-', so "--model
            // --version" sets the model to "--version".
            value = argv[++at];
        }
        // The parser's refusal becomes a usage error with status 2; stopping at the first one
        // leaves later words unparsed.
        if (auto why = option->parse(*request, option->name, value)) return Usage(*why);
        given.push_back(option->name);
    }
    auto wasGiven = [&given](std::string_view name) {
        return std::find(given.begin(), given.end(), name) != given.end();
    };
    for (const Option& option : command.options) {
        if (option.required && !wasGiven(option.name)) {
            return Usage(std::string(command.name) + " needs " + std::string(option.name) + " " +
                         std::string(option.value));
        }
        // Example: "timing ROOT --before x.bin" without --package is refused as "--before needs
        // --package DIR".
        const Option* outer = option.within.empty() ? nullptr : find(option.within);
        if (outer != nullptr && wasGiven(option.name) && !wasGiven(outer->name)) {
            return Usage(std::string(option.name) + " needs " + std::string(outer->name) + " " +
                         std::string(outer->value));
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // --help and -h are recognised only as the first word, and they print to stdout with status 0,
    // whereas every usage error prints to stderr.
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(UsageText().c_str(), stdout);
        return 0;
    }
    if (argc < 2) return Usage("missing command");
    std::string_view name = argv[1];
    const Command* command = FindCommand(name);
    if (command == nullptr) return Usage("unknown command: " + std::string(name));
    std::string first(command->first);
    // An empty word or one starting with '-' cannot be ROOT, so "velq-sim fis --x" reports ROOT as
    // missing instead of treating the option as a folder.
    if (argc < 3 || argv[2][0] == '\0' || argv[2][0] == '-') {
        if (first != "ROOT") return Usage(std::string(name) + ": " + first + " is missing");
        return Usage(std::string(name) + ": ROOT is missing (the appliance's folder comes first, e.g. velq-sim " +
                     std::string(name) + " /tmp/box ...)");
    }
    Request request;
    request.root = AbsoluteRoot(argv[2]);
    // The root is normalised first, so this test sees the folder the path finally names.
    if (request.root == "/") return Usage(first + " must not be /");
    // The count is checked before the appliance test, so a wrong number of words is status 2
    // without the folder being examined.
    if (!CountFits(*command, argc - 3)) return Usage(std::string(name) + ": wrong number of arguments");
    // The appliance test comes before option parsing, so a folder that is not an appliance is
    // status 1 even when the options are also wrong.
    if (!command->creates) {
        if (auto why = NotAnAppliance(request.root)) return Failed(*why);
    }
    if (int status = ParseArguments(*command, argc - 3, argv + 3, &request); status != 0) return status;
    return command->run(request);
}
