// velq-sim: creates and inspects simulated appliances.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sim/faults.hpp"
#include "platform/sim/flash_state.hpp"
#include "platform/sim/state_file.hpp"
#include "sim/flash_tools.hpp"
#include "platform/root.hpp"
#include "sim/appliance.hpp"
#include "sim/flash_map.hpp"
#include "sim/package.hpp"
#include "sim/timing_report.hpp"
#include "velq/eventlog.h"
#include "velq/mtd.h"

namespace fs = velq::platform::flashsim;
namespace simflash = velq::sim::flash;

namespace {

constexpr const char kUsage[] =
    "usage: velq-sim COMMAND ROOT [ARGS]\n"
    "\n"
    "A simulated appliance is a folder that the updater and the library use as\n"
    "their file system when VELQ_ROOT names it, with a simulated flash behind\n"
    "/dev/mtd0.. (state in ROOT/sim, described in docs/simulated-flash.md).\n"
    "\n"
    "commands:\n"
    "  init ROOT --board standard|junior|msys [--model ID] [--version M.m.P.B]\n"
    "           [--chip-size BYTES] [--hw-version TEXT] [--driver]\n"
    "      create a complete simulated appliance in ROOT (replacing its flash and\n"
    "      forgetting the records of an earlier update run):\n"
    "      settings, version and account files, the flash with its FIS\n"
    "      directory, the kernel's hardware version, /volume1, /writeable, the\n"
    "      service scripts (which record their calls in ROOT/var/log/rc.calls)\n"
    "      and the programs the system runs by absolute path. --driver makes\n"
    "      the flash driver's buffer call succeed (default: ENOSYS).\n"
    "  fis ROOT          the FIS directory and the partition windows as tables\n"
    "  check ROOT        everything the simulator finds wrong with the flash;\n"
    "                    exit status 0 only when the flash is sound\n"
    "  fault ROOT FAULT  add a fault to ROOT/sim/faults, e.g.\n"
    "                      fail erase /dev/mtd2 1 EIO    (the 1st erase fails)\n"
    "                      fail open mtd1 * ENOENT       (every open fails)\n"
    "                      corrupt /dev/mtd1 0x2000 2    (2nd read-back flipped)\n"
    "                      fail dd /dev/mtd3 1           (a /bin/dd fails)\n"
    "                      flashtype 0x1 | flashtype errno EIO\n"
    "                      buffer ok | buffer errno ENOMEM\n"
    "                    operations: open getinfo erase lock unlock setgeometry\n"
    "                    modifyentry msysformat msyspartition msysreport dd\n"
    "  fault ROOT --list | --clear\n"
    "  dump ROOT FILE    write the chip image to FILE (- for standard output)\n"
    "  sync ROOT         bring chip and partition files into agreement now\n"
    "  map ROOT -o FILE.svg\n"
    "                    draw the flash as a picture (SVG, for a browser): the\n"
    "                    partitions to scale with their data lengths and locks,\n"
    "                    unused space, what the last update run moved, resized\n"
    "                    or wrote (ROOT/sim/run.log) and the findings of check\n"
    "  events ROOT [--lang LANG] [--class N]\n"
    "                    the events recorded in the appliance's event logs, oldest\n"
    "                    first (LANG: text folder, default enu; N: one log class)\n"
    "  package ROOT DIR [--model ID] [--version M.m.P.B] [--images FILE,...]\n"
    "           [--grow FILE=BLOCKS] [--size FILE=BYTES] [--hda1] [--updater PATH]\n"
    "      write an update package for the appliance into DIR (inside ROOT, e.g.\n"
    "      ROOT/volume1/upd@te): VERSION (default: the installed model and\n"
    "      version with the next build number), the images with the sizes of\n"
    "      the current FIS directory's data lengths (default: every partition's\n"
    "      image but RedBoot Config and FIS Directory), a copy of the updater.\n"
    "      --grow makes an image BLOCKS erase blocks larger than its partition,\n"
    "      --size sets its size; --hda1 adds a user archive hda1.tgz\n"
    "  watch ROOT [--pid PID] [--interval MS]\n"
    "                    draw the progress of an update run live, from\n"
    "                    ROOT/tmp/update.progress and update.message; ends when\n"
    "                    PID has exited, or (without --pid) at the final record\n"
    "                    of a run that starts after it, and say how the run\n"
    "                    ended (updated, failed and rolled back ...); exit\n"
    "                    status: the run's\n"
    "  timing ROOT [--package DIR [--before CHIP]]\n"
    "                    what the last update run would cost a NOR board, from\n"
    "                    ROOT/sim/run.log: device time per phase, the projected\n"
    "                    duration, how long kernel and ramdisk had no content;\n"
    "                    with --package the physical minimum of that package\n"
    "                    against the flash now, or against CHIP (a velq-sim dump\n"
    "                    taken before the run); status 1 without a run log\n"
    "  --help            this text\n"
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

// A command line that cannot be understood exits with 2, anything that
// fails on a well-formed command with 1.
constexpr int kFailed = 1;
constexpr int kUsageError = 2;

int Usage(const std::string& error) {
    std::fprintf(stderr, "velq-sim: %s\n\n%s", error.c_str(), kUsage);
    return kUsageError;
}

int Failed(const std::string& error) {
    std::fprintf(stderr, "velq-sim: %s\n", error.c_str());
    return kFailed;
}

// Every command but init needs an appliance that init made; say so before
// anything is read or written in the folder.
std::optional<std::string> NotAnAppliance(const std::string& root) {
    struct stat st {};
    std::string create = "; make one with: velq-sim init " + root + " --board standard";
    if (::stat(root.c_str(), &st) != 0) return root + ": no such folder, so no simulated appliance" + create;
    if (!S_ISDIR(st.st_mode)) return root + " is not a folder";
    if (::stat(fs::ConfigPath(root).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return root + " is not a simulated appliance (it has no sim/flash.conf)" + create;
    }
    return std::nullopt;
}

std::string AbsoluteRoot(const char* arg) { return velq::platform::NormalisePath(arg); }

int Init(const std::string& root, int argc, char** argv) {
    velq::sim::InitOptions options;
    for (int i = 0; i < argc; ++i) {
        std::string_view arg = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (arg == "--driver") {
            options.driver = true;
            continue;
        }
        if (arg != "--board" && arg != "--model" && arg != "--version" && arg != "--chip-size" &&
            arg != "--hw-version") {
            return Usage("unknown option " + std::string(arg));
        }
        if ((v = value()) == nullptr) return Usage("missing value of " + std::string(arg));
        if (arg == "--board") options.board = v;
        if (arg == "--model") options.model = v;
        if (arg == "--version") options.version = v;
        if (arg == "--hw-version") options.hwVersion = v;
        if (arg == "--chip-size") {
            char* end = nullptr;
            errno = 0;
            unsigned long long size = std::strtoull(v, &end, 0);
            if (errno != 0 || end == v || *end != '\0' || size == 0 || size > 0x80000000ull) {
                return Usage("bad --chip-size");
            }
            options.chipSize = static_cast<uint32_t>(size);
        }
    }
    if (options.board.empty()) return Usage("init needs --board standard|junior|msys");
    std::string error;
    if (!velq::sim::CheckInitOptions(options, &error)) return Usage("init: " + error);
    if (!velq::sim::InitAppliance(root, options, &error)) return Failed("init " + root + ": " + error);
    std::printf("simulated %s appliance created in %s\n", options.board.c_str(), root.c_str());
    return 0;
}

int Fis(const std::string& root) {
    fs::Config config;
    std::string error;
    if (!simflash::Sync(root, &error) || !fs::LoadConfig(root, &config, &error)) return Failed(error);
    if (config.kind == fs::Kind::Nor && config.fisDevice >= 0) {
        const fs::Window* dir = config.Find(config.fisDevice);
        std::string bytes;
        if (dir == nullptr || !simflash::ReadChip(root, dir->start, dir->size, &bytes)) {
            std::printf("FIS directory: /dev/mtd%d is not on the chip\n", config.fisDevice);
        } else {
            std::printf("FIS directory on /dev/mtd%d\n", config.fisDevice);
            std::printf("  #  %-16s %-10s  %-10s  %-10s  %-10s\n", "name", "flash base", "mem base", "size",
                        "data len");
            size_t at = 0;
            for (; at + FIS_ENTRY_SIZE <= bytes.size(); at += FIS_ENTRY_SIZE) {
                const auto* raw = reinterpret_cast<const unsigned char*>(bytes.data() + at);
                if (raw[0] == 0xFF) break;
                FIS_ENTRY entry{};
                VELQFISEntryDecode(raw, &entry);
                std::printf("%3zu  %-16.16s 0x%08X  0x%08X  0x%08X  0x%08X\n", at / FIS_ENTRY_SIZE, entry.szName,
                            entry.ulFlashBase, entry.ulMemBase, entry.ulSize, entry.ulDataLength);
            }
            if (at + FIS_ENTRY_SIZE > bytes.size()) std::printf("  (no end mark)\n");
        }
        std::printf("\n");
    }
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

int Check(const std::string& root) {
    auto problems = simflash::Check(root);
    for (const auto& problem : problems) std::printf("%s\n", problem.c_str());
    if (problems.empty()) std::printf("the flash is sound\n");
    return problems.empty() ? 0 : 1;
}

int Fault(const std::string& root, int argc, char** argv) {
    if (argc == 0) return Usage("fault needs a fault");
    std::string path = fs::FaultsPath(root);
    if (argc == 1 && std::strcmp(argv[0], "--list") == 0) {
        FILE* fp = std::fopen(path.c_str(), "r");
        if (fp == nullptr) return Failed("cannot read the fault script " + path + ": " + std::strerror(errno));
        char line[1024];
        while (std::fgets(line, sizeof line, fp) != nullptr) std::fputs(line, stdout);
        std::fclose(fp);
        return 0;
    }
    if (argc == 1 && std::strcmp(argv[0], "--clear") == 0) {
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
    for (int i = 0; i < argc; ++i) line += (i ? " " : "") + std::string(argv[i]);
    std::string error;
    // A line the script cannot parse is a mistake in the command line; one
    // that the board cannot take (a device it lacks) is a failure.
    if (!fs::ParseFaultLine(line, &error)) return Usage("fault: " + error);
    if (!simflash::AddFault(root, line, &error)) return Failed("fault: " + error);
    return 0;
}

int Dump(const std::string& root, const char* file) {
    fs::Config config;
    std::string error, bytes;
    if (!fs::LoadConfig(root, &config, &error)) return Failed(error);
    if (!simflash::ReadChip(root, config.base, config.size, &bytes)) {
        return Failed("cannot read the chip image of " + root + ": " + std::strerror(errno));
    }
    FILE* fp = std::strcmp(file, "-") == 0 ? stdout : std::fopen(file, "wb");
    if (fp == nullptr) return Failed(std::string(file) + ": " + std::strerror(errno));
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), fp) == bytes.size();
    ok = (fp == stdout ? std::fflush(fp) : std::fclose(fp)) == 0 && ok;
    if (!ok) return Failed("cannot write the chip image to " + std::string(file) + ": " + std::strerror(errno));
    return 0;
}

int Events(const std::string& root, int argc, char** argv) {
    std::string lang = "enu";
    int logClass = 0;
    for (int i = 0; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (i + 1 >= argc) return Usage("missing value of " + std::string(arg));
        if (arg == "--lang") {
            lang = argv[++i];
            if (lang.empty() || lang == "." || lang == ".." || lang.find('/') != std::string::npos) {
                return Usage("bad --lang " + lang + " (the name of a text folder, e.g. enu)");
            }
        } else if (arg == "--class") {
            char* end = nullptr;
            long value = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || value < 1 || value > 7) return Usage("bad --class");
            logClass = static_cast<int>(value);
        } else {
            return Usage("unknown option " + std::string(arg));
        }
    }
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
    if (shown == 0) std::fputs("no events recorded\n", stderr);
    return 0;
}

// A number option value: decimal or 0x hexadecimal, within [low, high].
std::optional<unsigned long long> Number(const char* text, unsigned long long low, unsigned long long high) {
    char* end = nullptr;
    errno = 0;
    unsigned long long value = std::strtoull(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || value < low || value > high) {
        return std::nullopt;
    }
    return value;
}

int Package(const std::string& root, int argc, char** argv) {
    if (argc < 1) return Usage("package needs a folder");
    if (argv[0][0] == '-') return Usage("package needs a folder before its options");
    velq::sim::PackageOptions options;
    options.folder = argv[0];
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--hda1") {
            options.userArchive = true;
            continue;
        }
        if (i + 1 >= argc) return Usage("missing value of " + std::string(arg));
        std::string value = argv[++i];
        if (arg == "--model") {
            options.model = value;
        } else if (arg == "--version") {
            options.version = value;
        } else if (arg == "--updater") {
            options.updater = value;
        } else if (arg == "--images") {
            std::stringstream in(value);
            for (std::string image; std::getline(in, image, ',');) {
                if (!image.empty()) options.images.push_back(image);
            }
            if (options.images.empty()) return Usage("--images needs at least one file");
        } else if (arg == "--grow" || arg == "--size") {
            size_t equals = value.rfind('=');
            auto number = equals == std::string::npos ? std::nullopt
                                                      : Number(value.c_str() + equals + 1, arg == "--grow" ? 1 : 0,
                                                               arg == "--grow" ? 4096 : 0xFFFFFFFFull);
            if (equals == 0 || !number) return Usage("bad " + std::string(arg) + " " + value);
            if (arg == "--grow") {
                options.grow[value.substr(0, equals)] = static_cast<uint32_t>(*number);
            } else {
                options.sizes[value.substr(0, equals)] = *number;
            }
        } else {
            return Usage("unknown option " + std::string(arg));
        }
    }
    std::string error;
    if (!velq::sim::BuildPackage(root, options, &error)) return Failed("package: " + error);
    return 0;
}

int Watch(const std::string& root, int argc, char** argv) {
    velq::sim::WatchOptions options;
    for (int i = 0; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (i + 1 >= argc) return Usage("missing value of " + std::string(arg));
        auto number = Number(argv[++i], 1, arg == "--pid" ? 0x7FFFFFFF : 60000);
        if (!number || (arg != "--pid" && arg != "--interval")) {
            return Usage("bad option " + std::string(arg) + " " + argv[i]);
        }
        (arg == "--pid" ? options.pid : options.intervalMs) = static_cast<int>(*number);
    }
    // A process that is gone would leave the view waiting for ever.
    if (options.pid > 0 && ::kill(options.pid, 0) != 0 && errno == ESRCH) {
        return Failed("watch: no process " + std::to_string(options.pid) + " is running");
    }
    return velq::sim::WatchProgress(root, options);
}

int Map(const std::string& root, int argc, char** argv) {
    if (argc != 2 || std::strcmp(argv[0], "-o") != 0 || argv[1][0] == '\0') return Usage("map needs -o FILE.svg");
    std::string error;
    if (!velq::sim::WriteFlashMap(root, argv[1], &error)) return Failed("map: " + error);
    std::printf("flash map of %s written to %s\n", root.c_str(), argv[1]);
    return 0;
}

int Sync(const std::string& root) {
    std::string error;
    if (!simflash::Sync(root, &error)) return Failed(error);
    return 0;
}

// velq-sim's commands.
struct Command {
    std::string_view name;
    int minArgs;
    int maxArgs;   // -1: any
    bool creates;  // works on a folder that is not an appliance yet
    int (*run)(const std::string& root, int argc, char** argv);
};

constexpr Command kCommands[] = {
    {"init", 0, -1, true, Init},
    {"fis", 0, 0, false, [](const std::string& root, int, char**) { return Fis(root); }},
    {"check", 0, 0, false, [](const std::string& root, int, char**) { return Check(root); }},
    {"fault", 1, -1, false, Fault},
    {"dump", 1, 1, false, [](const std::string& root, int, char** argv) { return Dump(root, argv[0]); }},
    {"sync", 0, 0, false, [](const std::string& root, int, char**) { return Sync(root); }},
    {"events", 0, -1, false, Events},
    {"package", 1, -1, false, Package},
    {"watch", 0, -1, false, Watch},
    {"timing", 0, -1, false, velq::sim::timing::TimingCommand},
    {"map", 0, 2, false, Map},
};

const Command* FindCommand(std::string_view name) {
    for (const auto& command : kCommands) {
        if (command.name == name) return &command;
    }
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc < 2) return Usage("missing command");
    std::string_view command = argv[1];
    const Command* tool = FindCommand(command);
    if (tool == nullptr) return Usage("unknown command: " + std::string(command));
    if (argc < 3 || argv[2][0] == '\0' || argv[2][0] == '-') {
        return Usage(std::string(command) + ": ROOT is missing (the appliance's folder comes first, e.g. velq-sim " +
                     std::string(command) + " /tmp/box ...)");
    }
    std::string root = AbsoluteRoot(argv[2]);
    if (root == "/") return Usage("ROOT must not be /");
    int rest = argc - 3;
    char** args = argv + 3;
    if (rest < tool->minArgs || (tool->maxArgs >= 0 && rest > tool->maxArgs)) {
        return Usage(std::string(command) + ": wrong number of arguments");
    }
    if (!tool->creates) {
        if (auto why = NotAnAppliance(root)) return Failed(*why);
    }
    return tool->run(root, rest, args);
}
