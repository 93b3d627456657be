// Whole update runs of the real `updater` program on a simulated appliance
// whose chip size in MiB is the benchmark's argument (8, the board's own,
// and 64) and whose package carries all eight images at full partition size,
// so that flash work dominates. Measured side by side in every iteration:
//   - the flash phase (backup, write, verify), timed from the progress
//     records the run publishes, against the I/O floor for the same bytes:
//     the host's dd of every partition file into a folder, then dd of every
//     image onto its partition file and cmp of it; and the backup's floor
//     with one shell per copy, as the updater runs each copy's command line;
//   - the rest of the run (analysis, services, migration) in ms;
//   - the updater's own peak resident memory and CPU time, read from
//     /proc when it stops at its exit (ptrace exit event), and the same
//     with the commands it ran included (the peak of each, traced to its
//     exit; the CPU time from wait4);
//   - the updater's private memory (private clean + private dirty pages of
//     /proc/PID/smaps_rollup: what it costs a board beyond the shared
//     library pages every program there shares), sampled at each progress
//     record and at the exit stop: the largest during the flash phase and
//     the largest of all samples; and the largest dirty part during the
//     flash phase (clean pages, the program's and its libraries' text, can
//     be dropped under pressure and read back; without swap, dirty ones
//     stay). Shared libraries are held by this process meanwhile, as the
//     board's other programs hold them (LibraryHolder);
//   - its heap peak: the largest total of live allocations, counted by a
//     library preloaded into it (heap_peak.cpp).
// Beside it, the package check of the installed system (VLIBPackageCheck:
// the signature, then every listed file's SHA-256, each read once) on the
// same package signed, against a plain `sha256sum` of the same files in the
// same run: time and MiB/s of each (the goal: within 1.2x of sha256sum).
// With VELQ_BENCH_MAPPINGS set, the mappings holding the most private memory
// at the flash phase's peak are printed to stderr.
// The programs are found next to this one: ../sim/velq-sim, ../updater/updater.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/sim/flash_state.hpp"
#include "sim/board_minimum.hpp"
#include "sim/package_signing.hpp"
#include "sim/timing_report.hpp"
#include "velq/package.h"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The standard board: partition device, image file, image size. Each image
// fills its partition, except that the images from the kernel on must fit
// the blocks from the kernel's start to the directory's end: 4 blocks (the
// boot loader's) come off the largest.
// The boot loader settings and the directory are per-board data that stay
// locked: a package never carries them, but the backup reads them too.
struct Partition {
    int device;
    const char* image;
    uint32_t size;
    bool perBoard = false;
};
constexpr Partition kPartitions[] = {
    {0, "RedBoot.msys", 0x40000},
    {1, "zImage", 0x100000},
    {2, "rd.bin", 0x200000},
    {3, "AllLib.tgz", 0x3C0000},
    {4, "vendor", 0x10000},
    {5, "velqcfg", 0x90000},
    {6, "RedBoot Config", 0x10000, true},
    {7, "FIS Directory", 0x10000, true},
};

std::string BuildDir() {
    std::error_code ec;
    return stdfs::read_symlink("/proc/self/exe", ec).parent_path().parent_path().string();
}

// A benchmark's own scratch folder, the appliance in it and its package
// folder; nothing, with the benchmark skipped, when none can be made.
struct Scratch {
    std::string work, root, package;
};
std::optional<Scratch> MakeScratch(benchmark::State& state, const char* name) {
    std::string pattern = std::string("/tmp/velq-bench-") + name + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        state.SkipWithError("no temporary folder");
        return std::nullopt;
    }
    return Scratch{pattern, pattern + "/appliance", pattern + "/appliance/volume1/upd@te"};
}

std::string ShellQuote(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs a program with its output discarded; its exit status, or -1.
int Run(const std::vector<std::string>& argv) {
    pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        std::vector<char*> args;
        for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool FlushFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool flushed = ::fsync(fd) == 0;
    ::close(fd);
    return flushed;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// "L:N:" of the progress file.
std::optional<std::pair<char, int>> ReadProgress(const std::string& path) {
    char text[64] = {};
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    char phase = 0;
    int percent = 0;
    if (got <= 0 || std::sscanf(text, "%c:%d:", &phase, &percent) != 2) return std::nullopt;
    return std::make_pair(phase, percent);
}

// Private memory of one mapping (or of all mappings of one file) in KiB.
struct MappingShare {
    std::string name;
    long clean = 0;
    long dirty = 0;
    long Total() const { return clean + dirty; }
};

struct Figures {
    int status = -1;
    double wallMs = 0;
    double backupMs = 0;     // first record P >= 20 to first P >= 60
    double writeMs = 0;      // first P >= 60 to the end of phase P
    long hwmKiB = 0;         // the updater alone
    double cpuMs = 0;        // the updater alone, user + system
    long treeMaxRssKiB = 0;  // largest of the updater and every command it ran
    double treeCpuMs = 0;
    long flashPrivateKiB = 0;       // largest sample during phase P
    long flashPrivateDirtyKiB = 0;  // largest dirty part during phase P: what cannot be dropped and read back
    long privateKiB = 0;            // largest of all samples
    long heapPeakKiB = 0;
    std::vector<MappingShare> flashPeakMappings;  // at the flash phase's largest sample, largest first
};

// Adds a Private_Clean or Private_Dirty line of smaps to a share.
void AddPrivate(const std::string& line, MappingShare* share) {
    if (line.starts_with("Private_Clean:")) share->clean += std::strtol(line.c_str() + 14, nullptr, 10);
    if (line.starts_with("Private_Dirty:")) share->dirty += std::strtol(line.c_str() + 14, nullptr, 10);
}

// The private pages of /proc/PID/smaps_rollup in KiB.
MappingShare PrivateTotal(pid_t pid) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    MappingShare total{"all", 0, 0};
    for (std::string line; std::getline(rollup, line);) AddPrivate(line, &total);
    return total;
}

// The private memory of /proc/PID/smaps by mapped file ("[anon]" for
// anonymous mappings), largest first.
std::vector<MappingShare> PrivateByMapping(pid_t pid) {
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    std::vector<MappingShare> shares;
    MappingShare* current = nullptr;
    for (std::string line; std::getline(smaps, line);) {
        size_t colon = line.find(':');
        bool field =
            colon != std::string::npos && colon + 1 < line.size() && line[colon + 1] == ' ' && line.find(' ') > colon;
        if (!field) {
            // "START-END PERMS OFFSET DEV INODE [PATH]"
            std::istringstream words(line);
            std::string skip, name;
            for (int i = 0; i < 5; ++i) words >> skip;
            std::getline(words >> std::ws, name);
            if (name.empty()) name = "[anon]";
            auto found = std::find_if(shares.begin(), shares.end(), [&](const auto& s) { return s.name == name; });
            if (found == shares.end()) {
                shares.push_back(MappingShare{name, 0, 0});
                found = shares.end() - 1;
            }
            current = &*found;
        } else if (current != nullptr) {
            AddPrivate(line, current);
        }
    }
    std::sort(shares.begin(), shares.end(), [](const auto& a, const auto& b) { return a.Total() > b.Total(); });
    return shares;
}

// /proc/PID/status VmHWM and /proc/PID/stat utime + stime, of a process
// stopped at its exit.
// VmHWM of a process stopped at its exit: the peak of what it ran since its
// last exec (a forked copy's size before the exec is not its own).
long PeakResidentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

void ReadOwnUsage(pid_t pid, Figures* f) {
    f->hwmKiB = PeakResidentKiB(pid);
    std::ifstream statFile("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return;
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> rest{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
    // Fields from the third on: utime and stime are the 14th and 15th.
    if (rest.size() < 13) return;
    double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    f->cpuMs = (std::strtod(rest[11].c_str(), nullptr) + std::strtod(rest[12].c_str(), nullptr)) * 1000.0 / ticks;
}

// On the board every program shares the pages of the libraries (ICU,
// libstdc++, libc): a page only the updater maps counts as its private
// memory, so on a quiet host the updater would be charged for library code
// that the board's other programs hold. This holds every shared library the
// updater maps, with each of its pages that is in memory mapped here too, so
// that the updater's private figure keeps only what is its own: its program,
// the libraries' pages it wrote (relocations, data), heap and stack.
class LibraryHolder {
public:
    LibraryHolder() = default;
    LibraryHolder(const LibraryHolder&) = delete;
    LibraryHolder& operator=(const LibraryHolder&) = delete;
    ~LibraryHolder() {
        for (auto& [path, held] : held_) ::munmap(held.first, held.second);
    }

    // Takes in the libraries the process maps now and touches the pages of
    // every held library that are in memory.
    void Hold(pid_t pid) {
        std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
        for (std::string line; std::getline(maps, line);) {
            size_t slash = line.find('/');
            if (slash == std::string::npos) continue;
            std::string path = line.substr(slash);
            if (path.find(".so") == std::string::npos || held_.count(path) != 0) continue;
            held_[path] = Map(path);
        }
        long page = ::sysconf(_SC_PAGESIZE);
        for (auto& [path, held] : held_) {
            if (held.first == nullptr) continue;
            size_t pages = (held.second + static_cast<size_t>(page) - 1) / static_cast<size_t>(page);
            std::vector<unsigned char> resident(pages);
            if (::mincore(held.first, held.second, resident.data()) != 0) continue;
            const volatile char* bytes = static_cast<const char*>(held.first);
            for (size_t i = 0; i < pages; ++i) {
                if (resident[i] & 1) static_cast<void>(bytes[i * static_cast<size_t>(page)]);
            }
        }
    }

private:
    static std::pair<void*, size_t> Map(const std::string& path) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return {nullptr, 0};
        off_t size = ::lseek(fd, 0, SEEK_END);
        void* p = size > 0 ? ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
        ::close(fd);
        if (p == MAP_FAILED) return {nullptr, 0};
        return {p, static_cast<size_t>(size)};
    }

    std::map<std::string, std::pair<void*, size_t>> held_;
};

// Runs the updater from the package folder and follows its progress records;
// its heap peak is written to `heapFile`.
Figures RunUpdater(const std::string& root, const std::string& package, const std::string& heapFile) {
    Figures f;
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &mask, nullptr);
    int sfd = ::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
    int ifd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    std::string progress = root + "/tmp/update.progress";
    if (sfd < 0 || ifd < 0 || ::inotify_add_watch(ifd, (root + "/tmp").c_str(), IN_MODIFY | IN_CREATE) < 0) {
        if (sfd >= 0) ::close(sfd);
        if (ifd >= 0) ::close(ifd);
        return f;
    }
    std::string program = package + "/updater";
    Clock::time_point start = Clock::now();
    pid_t child = ::fork();
    if (child == 0) {
        ::sigprocmask(SIG_UNBLOCK, &mask, nullptr);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::setenv("VELQ_ROOT", root.c_str(), 1);
        ::setenv("LD_PRELOAD", VELQ_HEAP_PEAK_LIBRARY, 1);
        ::setenv("VELQ_HEAP_PEAK_FILE", heapFile.c_str(), 1);
        if (::chdir(package.c_str()) != 0 || ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(126);
        char* argv[] = {program.data(), nullptr};
        ::execv(program.c_str(), argv);
        _exit(127);
    }
    std::optional<Clock::time_point> backupAt, writeAt, flashEnd;
    LibraryHolder libraries;
    auto samplePrivate = [&](bool flashPhase) {
        libraries.Hold(child);
        MappingShare sample = PrivateTotal(child);
        f.privateKiB = std::max(f.privateKiB, sample.Total());
        if (!flashPhase) return;
        f.flashPrivateDirtyKiB = std::max(f.flashPrivateDirtyKiB, sample.dirty);
        if (sample.Total() <= f.flashPrivateKiB) return;
        f.flashPrivateKiB = sample.Total();
        f.flashPeakMappings = PrivateByMapping(child);
    };
    auto onProgress = [&] {
        auto record = ReadProgress(progress);
        if (!record) return;
        Clock::time_point now = Clock::now();
        auto [phase, percent] = *record;
        samplePrivate(phase == 'P');
        if (phase == 'P' && percent >= 20 && !backupAt) backupAt = now;
        if (phase == 'P' && percent >= 60 && !writeAt) writeAt = now;
        if (backupAt && !flashEnd && (phase != 'P' || percent >= 100 || percent < 0)) flashEnd = now;
    };
    bool running = child > 0;
    bool traced = false;
    while (running) {
        pollfd fds[2] = {{ifd, POLLIN, 0}, {sfd, POLLIN, 0}};
        if (::poll(fds, 2, 1000) < 0 && errno != EINTR) break;
        alignas(inotify_event) char events[4096];
        bool touched = false;
        for (ssize_t got; (got = ::read(ifd, events, sizeof events)) > 0;) {
            for (char* p = events; p < events + got;) {
                auto* event = reinterpret_cast<inotify_event*>(p);
                if (event->len > 0 && std::strcmp(event->name, "update.progress") == 0) touched = true;
                p += sizeof(inotify_event) + event->len;
            }
        }
        if (touched) onProgress();
        signalfd_siginfo info;
        while (::read(sfd, &info, sizeof info) > 0) {
        }
        // The updater and every process it starts are traced, so that each
        // one's peak is read at its exit: the rusage of a child counts the
        // resident size of this process copied by the fork.
        for (;;) {
            int status = 0;
            rusage usage{};
            pid_t got = ::wait4(-1, &status, WNOHANG | __WALL, &usage);
            if (got <= 0) break;
            if (WIFSTOPPED(status)) {
                int signal = WSTOPSIG(status);
                const int event = status >> 16;
                if (event == PTRACE_EVENT_EXIT) {
                    if (got == child) {
                        ReadOwnUsage(child, &f);
                        samplePrivate(false);
                    }
                    f.treeMaxRssKiB = std::max(f.treeMaxRssKiB, PeakResidentKiB(got));
                    signal = 0;
                } else if (event != 0) {
                    signal = 0;  // fork, vfork, clone
                } else if (signal == SIGTRAP && got == child && !traced) {
                    ::ptrace(PTRACE_SETOPTIONS, child, nullptr,
                             PTRACE_O_TRACEEXIT | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE);
                    traced = true;
                    signal = 0;
                } else if (signal == SIGTRAP || (signal == SIGSTOP && got != child)) {
                    signal = 0;  // after an exec; a new process's first stop
                }
                ::ptrace(PTRACE_CONT, got, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(signal)));
                continue;
            }
            if (got != child) continue;
            f.wallMs = Ms(Clock::now() - start);
            f.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            f.treeCpuMs = (static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3);
            running = false;
            break;
        }
    }
    ::close(ifd);
    ::close(sfd);
    ::sigprocmask(SIG_UNBLOCK, &mask, nullptr);
    if (backupAt && writeAt) f.backupMs = Ms(*writeAt - *backupAt);
    if (writeAt && flashEnd) f.writeMs = Ms(*flashEnd - *writeAt);
    std::ifstream heap(heapFile);
    long long heapBytes = -1;
    if (heap >> heapBytes) f.heapPeakKiB = static_cast<long>(heapBytes / 1024);
    return f;
}

// The I/O floor for the same bytes, with the host's programs on the same
// files: backup reads, then image writes and compares. Milliseconds of each.
std::optional<std::pair<double, double>> IoFloor(const std::string& root, const std::string& package,
                                                 const std::string& backup) {
    std::string backupScript = "set -e; mkdir -p " + ShellQuote(backup);
    std::string writeScript = "set -e";
    for (const auto& p : kPartitions) {
        std::string device = root + "/dev/mtd" + std::to_string(p.device);
        std::string image = package + "/" + p.image;
        backupScript += "; dd if=" + ShellQuote(device) +
                        " of=" + ShellQuote(backup + "/mtd" + std::to_string(p.device)) + " bs=16384 status=none";
        if (p.perBoard) continue;
        writeScript += "; dd if=" + ShellQuote(image) + " of=" + ShellQuote(device) +
                       " bs=16384 conv=notrunc status=none; cmp -n \"$(stat -c %s " + ShellQuote(image) + ")\" " +
                       ShellQuote(image) + " " + ShellQuote(device);
    }
    Clock::time_point t0 = Clock::now();
    if (Run({"/bin/sh", "-c", backupScript}) != 0) return std::nullopt;
    Clock::time_point t1 = Clock::now();
    if (Run({"/bin/sh", "-c", writeScript}) != 0) return std::nullopt;
    Clock::time_point t2 = Clock::now();
    return std::make_pair(Ms(t1 - t0), Ms(t2 - t1));
}

// The backup's floor in the shape the updater runs it: the host's dd of each
// partition through a shell of its own (one command line per copy), in ms.
std::optional<double> ShellPerCopyBackupFloor(const std::string& root, const std::string& backup) {
    std::error_code ec;
    stdfs::create_directories(backup, ec);
    Clock::time_point t0 = Clock::now();
    for (const auto& p : kPartitions) {
        std::string device = root + "/dev/mtd" + std::to_string(p.device);
        std::string line = "dd if=" + ShellQuote(device) +
                           " of=" + ShellQuote(backup + "/mtd" + std::to_string(p.device)) + " bs=16384 status=none";
        if (Run({"/bin/sh", "-c", line}) != 0) return std::nullopt;
    }
    return Ms(Clock::now() - t0);
}

// ---- what the run would cost a NOR board (sim/timing_report.hpp) ----
// The package's physical minimum against the flash before the run, and the
// run's projected board time from its run log; seconds, -1 when unknown.
double BoardMinimumSeconds(const std::string& root, const std::string& package) {
    velq::sim::timing::Minimum minimum;
    std::string error;
    return velq::sim::timing::PackageMinimum(root, package, &minimum, &error)
               ? static_cast<double>(minimum.micros) / 1e6
               : -1;
}
double BoardProjectedSeconds(const std::string& root) {
    velq::sim::timing::RunLog log;
    velq::platform::flashsim::Config config;
    if (!velq::sim::timing::ReadRunLog(root, &log) || !velq::platform::flashsim::LoadConfig(root, &config, nullptr)) {
        return -1;
    }
    return static_cast<double>(velq::sim::timing::Analyse(log, config).totalMicros) / 1e6;
}

void BM_WholeUpdate(benchmark::State& state) {
    const uint64_t chipSize = static_cast<uint64_t>(state.range(0)) << 20;
    std::string build = BuildDir();
    std::string sim = build + "/sim/velq-sim";
    std::string updater = build + "/updater/updater";
    std::optional<Scratch> scratch = MakeScratch(state, "update");
    if (!scratch) return;
    const std::string& work = scratch->work;
    const std::string& root = scratch->root;
    const std::string& package = scratch->package;
    // Every image the package carries by default, each at its size above.
    std::vector<std::string> packageArgs{sim, "package", root, package, "--updater", updater, "--version", "2.0.3.500"};
    for (const auto& p : kPartitions) {
        if (p.perBoard) continue;
        packageArgs.push_back("--size");
        packageArgs.push_back(std::string(p.image) + "=" + std::to_string(p.size));
    }
    uint64_t bytes = 0;

    Figures sum;
    double floorBackupMs = 0, floorWriteMs = 0, floorBackupShMs = 0;
    double boardS = 0, boardMinS = 0;
    for (auto _ : state) {
        state.PauseTiming();
        stdfs::remove_all(root);
        if (Run({sim, "init", root, "--board", "standard", "--version", "2.0.3.420", "--chip-size",
                 std::to_string(chipSize)}) != 0 ||
            Run(packageArgs) != 0) {
            state.SkipWithError("velq-sim init or package failed");
            break;
        }
        bytes = 0;
        for (const auto& p : kPartitions) {
            if (!p.perBoard) bytes += stdfs::file_size(package + "/" + p.image);
        }
        double boardMin = BoardMinimumSeconds(root, package);
        // The program was copied into the package just now: until written
        // back, the pages of its code would count as dirty.
        if (!FlushFile(package + "/updater")) {
            state.SkipWithError("cannot flush the package's updater");
            break;
        }
        state.ResumeTiming();
        Figures f = RunUpdater(root, package, work + "/heap-peak");
        if (f.status != 0) {
            state.SkipWithError(("updater exit status " + std::to_string(f.status)).c_str());
            break;
        }
        state.SetIterationTime(f.wallMs / 1e3);
        state.PauseTiming();
        boardS += BoardProjectedSeconds(root);
        boardMinS += boardMin;
        auto floor = IoFloor(root, package, work + "/floor-backup");
        if (!floor) {
            state.SkipWithError("dd or cmp of the floor failed");
            break;
        }
        floorBackupMs += floor->first;
        auto perShell = ShellPerCopyBackupFloor(root, work + "/floor-backup-sh");
        if (!perShell) {
            state.SkipWithError("dd of the per-shell floor failed");
            break;
        }
        floorBackupShMs += *perShell;
        floorWriteMs += floor->second;
        sum.wallMs += f.wallMs;
        sum.backupMs += f.backupMs;
        sum.writeMs += f.writeMs;
        sum.hwmKiB = std::max(sum.hwmKiB, f.hwmKiB);
        sum.cpuMs += f.cpuMs;
        sum.treeMaxRssKiB = std::max(sum.treeMaxRssKiB, f.treeMaxRssKiB);
        sum.treeCpuMs += f.treeCpuMs;
        if (f.flashPrivateKiB > sum.flashPrivateKiB) sum.flashPeakMappings = f.flashPeakMappings;
        sum.flashPrivateKiB = std::max(sum.flashPrivateKiB, f.flashPrivateKiB);
        sum.flashPrivateDirtyKiB = std::max(sum.flashPrivateDirtyKiB, f.flashPrivateDirtyKiB);
        sum.privateKiB = std::max(sum.privateKiB, f.privateKiB);
        sum.heapPeakKiB = std::max(sum.heapPeakKiB, f.heapPeakKiB);
        state.ResumeTiming();
    }
    stdfs::remove_all(work);
    if (state.iterations() == 0 || state.error_occurred()) return;
    double n = static_cast<double>(state.iterations());
    double mib = static_cast<double>(bytes) / (1 << 20);
    double flashMs = (sum.backupMs + sum.writeMs) / n;
    double floorMs = (floorBackupMs + floorWriteMs) / n;
    state.counters["MiB_written"] = mib;
    state.counters["flash_ms"] = flashMs;
    state.counters["floor_ms"] = floorMs;
    state.counters["flash/floor"] = floorMs > 0 ? flashMs / floorMs : 0;
    state.counters["backup_ms"] = sum.backupMs / n;
    state.counters["floor_backup_ms"] = floorBackupMs / n;
    state.counters["floor_backup_sh_ms"] = floorBackupShMs / n;
    state.counters["write_verify_ms"] = sum.writeMs / n;
    state.counters["floor_write_cmp_ms"] = floorWriteMs / n;
    state.counters["rest_ms"] = sum.wallMs / n - flashMs;
    state.counters["peak_rss_KiB"] = static_cast<double>(sum.hwmKiB);
    state.counters["cpu_ms_per_MiB"] = sum.cpuMs / n / mib;
    state.counters["tree_peak_rss_KiB"] = static_cast<double>(sum.treeMaxRssKiB);
    state.counters["tree_cpu_ms_per_MiB"] = sum.treeCpuMs / n / mib;
    state.counters["board_s"] = boardS / n;
    state.counters["board_min_s"] = boardMinS / n;
    state.counters["board/min"] = boardMinS > 0 ? boardS / boardMinS : 0;
    state.counters["flash_private_KiB"] = static_cast<double>(sum.flashPrivateKiB);
    state.counters["flash_private_dirty_KiB"] = static_cast<double>(sum.flashPrivateDirtyKiB);
    state.counters["private_KiB"] = static_cast<double>(sum.privateKiB);
    state.counters["heap_peak_KiB"] = static_cast<double>(sum.heapPeakKiB);
    if (std::getenv("VELQ_BENCH_MAPPINGS") != nullptr) {
        std::fprintf(stderr, "chip %lld MiB: private memory at the flash phase's peak, %ld KiB:\n",
                     static_cast<long long>(state.range(0)), sum.flashPrivateKiB);
        for (size_t i = 0; i < sum.flashPeakMappings.size() && i < 5; ++i) {
            const MappingShare& m = sum.flashPeakMappings[i];
            std::fprintf(stderr, "  %6ld KiB (clean %ld, dirty %ld)  %s\n", m.Total(), m.clean, m.dirty,
                         m.name.c_str());
        }
    }
}
// The package's bytes read by a check: every listed file.
uint64_t ListedBytes(const std::string& package, const std::vector<std::string>& files) {
    uint64_t bytes = 0;
    for (const auto& file : files) bytes += stdfs::file_size(package + "/" + file);
    return bytes;
}

// On the board's own chip: the package is the same whatever the chip.
void BM_PackageCheck(benchmark::State& state) {
    std::string build = BuildDir();
    std::string sim = build + "/sim/velq-sim";
    std::optional<Scratch> scratch = MakeScratch(state, "check");
    if (!scratch) return;
    const std::string& work = scratch->work;
    const std::string& root = scratch->root;
    const std::string& package = scratch->package;
    std::string key = work + "/maker";
    std::vector<std::string> packageArgs{
        sim,         "package",   root,     package,     "--updater", build + "/updater/updater",
        "--version", "2.0.3.500", "--sign", key + ".sec"};
    for (const auto& p : kPartitions) {
        if (p.perBoard) continue;
        packageArgs.push_back("--size");
        packageArgs.push_back(std::string(p.image) + "=" + std::to_string(p.size));
    }
    std::string error;
    std::optional<std::vector<std::string>> files;
    if (Run({sim, "keygen", key}) != 0 ||
        Run({sim, "init", root, "--board", "standard", "--version", "2.0.3.420", "--update-key", key + ".pub"}) != 0 ||
        Run(packageArgs) != 0 || !(files = velq::sim::signing::PackageFiles(package, &error))) {
        state.SkipWithError("velq-sim keygen, init or package failed");
        stdfs::remove_all(work);
        return;
    }
    // The check reads the appliance's keys through the simulation root.
    ::setenv("VELQ_ROOT", root.c_str(), 1);
    std::vector<std::string> sha256sum{"/usr/bin/sha256sum"};
    for (const auto& file : *files) sha256sum.push_back(package + "/" + file);
    // Both read the files from the page cache: one untimed pass first.
    if (Run(sha256sum) != 0) state.SkipWithError("sha256sum failed");
    double checkMs = 0, sumMs = 0;
    for (auto _ : state) {
        Clock::time_point t0 = Clock::now();
        char reason[512] = {};
        int verdict = VLIBPackageCheck(package.c_str(), reason, sizeof reason);
        Clock::time_point t1 = Clock::now();
        int summed = Run(sha256sum);
        Clock::time_point t2 = Clock::now();
        if (verdict != VLIB_PACKAGE_VERIFIED) {
            state.SkipWithError((std::string("the check refused the package: ") + reason).c_str());
            break;
        }
        if (summed != 0) {
            state.SkipWithError("sha256sum failed");
            break;
        }
        checkMs += Ms(t1 - t0);
        sumMs += Ms(t2 - t1);
        state.SetIterationTime(Ms(t1 - t0) / 1e3);
    }
    ::unsetenv("VELQ_ROOT");
    double mib = static_cast<double>(ListedBytes(package, *files)) / (1 << 20);
    stdfs::remove_all(work);
    if (state.iterations() == 0 || state.error_occurred()) return;
    double n = static_cast<double>(state.iterations());
    state.counters["MiB_checked"] = mib;
    state.counters["check_ms"] = checkMs / n;
    state.counters["check_MiB_s"] = checkMs > 0 ? mib * n / (checkMs / 1e3) : 0;
    state.counters["sha256sum_ms"] = sumMs / n;
    state.counters["sha256sum_MiB_s"] = sumMs > 0 ? mib * n / (sumMs / 1e3) : 0;
    state.counters["check/sha256sum"] = sumMs > 0 ? checkMs / sumMs : 0;
}
BENCHMARK(BM_PackageCheck)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

BENCHMARK(BM_WholeUpdate)
    ->ArgName("chip_MiB")
    ->Arg(8)
    ->Arg(64)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
