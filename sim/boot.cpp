/*
 * Simulates powering on the appliance. Boot ends its leftover processes and reports any recorded
 * power cut. LookAtFlash then checks, as the boot loader would, that a NOR board's FIS directory
 * is whole or a disk's partition table is present, and that the kernel and ramdisk entries hold
 * images the board was given. Only when both images are complete does Boot re-read the directory
 * and let StartKernel re-lay the partitions and reset /tmp and the uptime. It then runs the
 * recovery program and the S*.sh service scripts, each step opening its own flash session.
 */
#include "sim/boot.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/byte_order.hpp"
#include "platform/sim/power_cut.hpp"
#include "platform/sim/session.hpp"
#include "platform/sim/state_file.hpp"
#include "sim/flash_tools.hpp"
#include "sim/known_images.hpp"
#include "velq/mtd.h"

extern char** environ;

namespace velq::sim::boot {
namespace {

namespace fs = velq::platform::flashsim;
using platform::sim::Hex;

// The images the boot loader starts, by the window names every board layout
// gives them (flash_tools.cpp).
constexpr std::pair<const char*, const char*> kBootImages[] = {{"kernel", "zImage"}, {"ramdisk", "rd.gz"}};

// One directory slot: base and size place the partition on the flash, and length is the number of
// image bytes checked for it.
struct Entry {
    std::string name;
    uint32_t base = 0;
    uint32_t size = 0;
    uint32_t length = 0;
};

// The FIS directory at its fixed place (the board layout's, whatever the
// kernel's partitions said before the power went): whole when it ends with
// an end mark and describes itself, the entry the boot loader finds it by.
std::optional<std::vector<Entry>> ReadDirectory(fs::Session& s, std::string* why) {
    const fs::Config& c = s.config();
    auto layout = flash::BoardLayout(c.board);
    const fs::Window* dir = layout ? layout->Find(c.fisDevice) : nullptr;
    if (dir == nullptr || !c.OnChip(*dir)) {
        *why = "the board " + c.board + " has no place for a FIS directory";
        return std::nullopt;
    }
    std::vector<Entry> entries;
    bool ended = false;
    // Slots are read one at a time, and a slot whose first byte is 0xFF must appear before the
    // window runs out; a window with every slot filled fails the end-mark check.
    for (size_t at = 0; at + FIS_ENTRY_SIZE <= dir->size; at += FIS_ENTRY_SIZE) {
        unsigned char raw[FIS_ENTRY_SIZE];
        if (!s.chip().Read(s.ChipOffset(*dir) + at, reinterpret_cast<char*>(raw), sizeof raw)) {
            *why = "the directory block cannot be read";
            return std::nullopt;
        }
        if (raw[0] == 0xFF) {
            ended = true;
            break;
        }
        // Requiring a NUL inside the name field keeps the name built below within that field.
        if (std::memchr(raw, 0, FIS_NAME_SIZE) == nullptr) {
            *why = "entry " + std::to_string(at / FIS_ENTRY_SIZE) + " of the directory has no name";
            return std::nullopt;
        }
        // Base, size and length are big-endian words at offsets 16, 24 and 32 of the slot.
        entries.push_back(Entry{reinterpret_cast<const char*>(raw), base::LoadBE32(raw + 16), base::LoadBE32(raw + 24),
                                base::LoadBE32(raw + 32)});
    }
    if (!ended) {
        *why = "the directory block at " + Hex(dir->start) + " has no end mark";
        return std::nullopt;
    }
    // The directory is found by its own entry, so an entry named FIS_DIRECTORY_NAME, in any case,
    // must start exactly at the window's start.
    const bool describesItself = std::any_of(entries.begin(), entries.end(), [&](const Entry& e) {
        return strcasecmp(e.name.c_str(), FIS_DIRECTORY_NAME) == 0 && e.base == dir->start;
    });
    if (!describesItself) {
        *why = entries.empty() ? "the directory block at " + Hex(dir->start) + " is erased"
                               : "the directory block at " + Hex(dir->start) + " holds " +
                                     std::to_string(entries.size()) + " entries and none for the directory itself";
        return std::nullopt;
    }
    return entries;
}

// Whether the `length` bytes at flash address `base` are a complete image
// the board was given for `window`.
ImageLook LookAtImage(fs::Session& s, const char* role, const char* window, uint32_t base, uint32_t length) {
    ImageLook look{role, window, false, {}};
    const fs::Config& c = s.config();
    const std::string place = Hex(base) + " length " + Hex(length);
    if (length == 0) {
        look.text = "its entry claims no data (" + place + ")";
        return look;
    }
    // The check is done in 64 bits so that base plus length cannot wrap: base 0xFFFF0000 with
    // length 0x20000 would wrap to 0x10000 in 32 bits and look inside the chip.
    if (base < c.base || uint64_t{base} + length > uint64_t{c.base} + c.size) {
        look.text = "its entry lies outside the chip (" + place + ")";
        return look;
    }
    // One pass hashes the bytes from images::kSeed and counts the 0xFF bytes, which tells an
    // erased window from one holding unknown data.
    uint64_t hash = images::kSeed, erased = 0;
    bool read = s.chip().Scan(base - c.base, length, [&](std::string_view chunk, uint64_t) {
        hash = images::Hash(hash, chunk);
        erased += static_cast<uint64_t>(std::count(chunk.begin(), chunk.end(), '\xFF'));
        return true;
    });
    if (!read) {
        look.text = "cannot be read at " + place;
        return look;
    }
    // An image is complete only when its window, length and hash match an image recorded for this
    // root.
    if (auto known = images::Find(s.root(), window, length, hash)) {
        look.complete = true;
        look.text = "complete, the " + known->origin + " image (" + place + ")";
        return look;
    }
    look.text = erased == length ? "erased at " + place
                                 : "no complete image at " + place + ": the bytes are none the board was given (" +
                                       std::to_string(erased) + " of them erased)";
    return look;
}

// The folders the start sequence looks for its programs in.
constexpr const char* kProgramFolders[] = {"/usr/velq/sbin", "/usr/velq/bin", "/usr/sbin", "/sbin", "/usr/bin", "/bin"};

std::optional<std::string> FindProgram(const std::string& root, const char* name) {
    for (const char* folder : kProgramFolders) {
        std::string path = root + folder + "/" + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return std::nullopt;
}

// Runs a program of the appliance as its start sequence does: with the
// appliance's VELQ_ROOT, from its root folder, its output on ours. The
// status, or -1 when it could not be started or was killed.
int RunOnBoard(const std::string& root, const std::vector<std::string>& args) {
    // The child's environment is ours, with VELQ_ROOT replaced rather than added a second time.
    std::vector<std::string> env{"VELQ_ROOT=" + root};
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "VELQ_ROOT=", 10) != 0) env.emplace_back(*e);
    }
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Flushing every stdio stream first keeps what this process has buffered ahead of the child's
    // output on the shared descriptors.
    std::fflush(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, root.c_str());
    pid_t pid = 0;
    // posix_spawn takes argv[0] as a path and does no PATH search, so callers pass full paths. It
    // reports failure by its return value, which is copied into errno for the caller.
    int error = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        errno = error;
        return -1;
    }
    int status = 0;
    // Waiting resumes after a signal interrupts it; a child ended by a signal gives -1, as a
    // failed start does.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The kernel lays out its partitions afresh: on a NOR board from the FIS
// directory (what set-geometry did before the power went is gone), each
// partition locked as the chip starts; an M-Systems disk keeps its table.
// /tmp is a RAM disk and the uptime starts again.
bool StartKernel(const std::string& root, const std::vector<Entry>& entries) {
    // Every NOR window is locked and marked Ok whether or not an entry names it. A window matching
    // an entry's name, ignoring case, takes that entry's base and size. A disk board's windows are
    // left as they are and only regenerated and stored.
    fs::Session s;
    if (!s.Open(root) || !s.Reconcile()) return false;
    fs::Config& c = s.config();
    if (c.kind == fs::Kind::Nor) {
        for (auto& w : c.windows) {
            for (const auto& e : entries) {
                if (strcasecmp(e.name.c_str(), w.name.c_str()) != 0) continue;
                w.start = e.base;
                w.size = e.size;
            }
            w.locked = true;
            w.state = fs::WindowState::Ok;
        }
        s.ChipChanged();
    }
    if (!s.Regenerate() || !s.Store()) return false;
    std::string tmp = root + "/tmp";
    if (DIR* dir = ::opendir(tmp.c_str())) {
        std::vector<std::string> names;
        while (dirent* entry = ::readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(dir);
        // Each leftover entry of /tmp is removed by the appliance's own rm, run like any board
        // program; its status is not checked.
        for (const auto& name : names) {
            RunOnBoard(root, {root + "/bin/rm", "-rf", "--", tmp + "/" + name});
        }
    }
    ::mkdir(tmp.c_str(), 01777);
    ::mkdir((tmp + "/lock").c_str(), 0755);
    ::unlink((root + "/sim/uptime").c_str());
    return true;
}

// Only names starting with S and ending in .sh, with at least one character between, count as
// services. They start in byte order, so S100x.sh runs before S20x.sh.
std::vector<std::string> ServiceScripts(const std::string& root) {
    std::vector<std::string> scripts;
    std::string folder = root + "/usr/velq/etc/rc.d";
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            std::string name = entry->d_name;
            if (name.size() > 4 && name[0] == 'S' && name.ends_with(".sh")) scripts.push_back(folder + "/" + name);
        }
        ::closedir(dir);
    }
    std::sort(scripts.begin(), scripts.end());
    return scripts;
}

}  // namespace

// Booting needs a readable directory and at least one image look, with every look complete; a
// flash that could not be read leaves images empty and so never boots.
bool LoaderLook::Boots() const {
    return directory && !images.empty() &&
           std::all_of(images.begin(), images.end(), [](const ImageLook& i) { return i.complete; });
}

LoaderLook LookAtFlash(const std::string& root) {
    LoaderLook look;
    fs::Session s;
    // The session is reconciled and stored before the chip is loaded; any failure is reported with
    // errno's text.
    if (!s.Open(root) || !s.Reconcile() || !s.Store() || !s.LoadChip()) {
        look.directoryText = std::string("the flash cannot be read: ") + std::strerror(errno);
        return look;
    }
    const fs::Config& c = s.config();
    std::vector<Entry> entries;
    if (c.kind == fs::Kind::Nor) {
        std::string why;
        auto read = ReadDirectory(s, &why);
        if (!read) {
            look.directoryText = "no FIS directory: " + why;
            return look;
        }
        entries = *read;
        look.directoryText = "FIS directory whole, " + std::to_string(entries.size()) + " entries";
    } else {
        // A disk has no FIS directory, so each window stands in as an entry, with its data length
        // as the image length.
        for (const auto& w : c.windows) entries.push_back(Entry{w.name, w.start, w.size, w.dataLength});
        look.directoryText = "partition table of the disk, " + std::to_string(entries.size()) + " partitions";
    }
    look.directory = true;
    // Each boot image is looked up by window name, ignoring case; one without an entry is reported
    // incomplete.
    for (const auto& [role, window] : kBootImages) {
        const char* name = window;  // a lambda may not capture a structured binding in clang 14
        auto entry = std::find_if(entries.begin(), entries.end(),
                                  [name](const Entry& e) { return strcasecmp(e.name.c_str(), name) == 0; });
        if (entry == entries.end()) {
            look.images.push_back(ImageLook{role, window, false, "no entry names it"});
            continue;
        }
        look.images.push_back(LookAtImage(s, role, window, entry->base, entry->length));
    }
    return look;
}

// Prints each step to out. Returns 1 when the boot loader check, a flash session or the partition
// layout fails. Once the kernel has started it returns 0, whatever the recovery program and the
// services end with.
int Boot(const std::string& root, FILE* out) {
    // A start is a power cycle: whatever still ran of the appliance ends.
    fs::EndApplianceProcesses(root);
    if (auto cut = fs::PowerOffReason(root)) {
        std::fprintf(out, "power: on again after a cut at %s\n", cut->c_str());
    } else {
        std::fprintf(out, "power: on\n");
    }
    fs::PowerOn(root);

    LoaderLook look = LookAtFlash(root);
    std::fprintf(out, "boot loader: %s\n", look.directoryText.c_str());
    for (const auto& image : look.images) {
        std::fprintf(out, "boot loader: %s (%s): %s\n", image.role.c_str(), image.window.c_str(), image.text.c_str());
    }
    if (!look.Boots()) {
        std::fprintf(out, "boot loader: the board cannot boot\n");
        return 1;
    }
    std::fprintf(out, "boot loader: kernel and ramdisk loaded\n");

    // LookAtFlash keeps its entries to itself, so the directory is read again here. On a disk
    // board the entries stay empty; StartKernel then uses none of them, and the message below
    // names the disk's table.
    std::vector<Entry> entries;
    {
        fs::Session s;
        std::string why;
        if (!s.Open(root) || !s.LoadChip()) return 1;
        if (s.config().kind == fs::Kind::Nor) entries = ReadDirectory(s, &why).value_or(std::vector<Entry>{});
    }
    if (!StartKernel(root, entries)) {
        std::fprintf(out, "kernel: cannot lay out the partitions: %s\n", std::strerror(errno));
        return 1;
    }
    std::fprintf(out, "kernel: partitions laid out%s\n",
                 entries.empty() ? " as the disk's table holds them" : " from the FIS directory");

    if (auto recovery = FindProgram(root, kRecoveryProgram)) {
        std::fprintf(out, "start: %s\n", recovery->substr(root.size()).c_str());
        int status = RunOnBoard(root, {*recovery});
        // Statuses 0 and 1 have their meaning spelled out; any other, including -1 for a failed
        // start, is printed bare.
        std::fprintf(out, "start: %s ended with %d%s\n", kRecoveryProgram, status,
                     status == 0   ? " (nothing to do, or recovered)"
                     : status == 1 ? " (left to a person)"
                                   : "");
    } else {
        std::fprintf(out, "start: no %s on this appliance: the recovery step is skipped\n", kRecoveryProgram);
    }
    int started = 0;
    for (const auto& script : ServiceScripts(root)) {
        int status = RunOnBoard(root, {script, "start"});
        if (status == 0) {
            ++started;
        } else {
            std::fprintf(out, "start: %s start ended with %d\n", script.substr(root.size()).c_str(), status);
        }
    }
    std::fprintf(out, "start: %d services started\n", started);
    std::fprintf(out, "the board is up\n");
    return 0;
}

}  // namespace velq::sim::boot
