/*
 * Implements the tool-side operations on a simulated flash: board layouts, creating and
 * factory-filling a flash, raw chip reads and writes, syncing, appending faults, and the
 * consistency check. Each public function opens its own Session and, in most cases, reconciles the
 * partition files with the chip and loads the chip image before it acts. A function that changes
 * chip bytes then marks the change, regenerates the partition files and stores the state, in that
 * order. Check gathers earlier findings, unparsable fault lines, and window placement and overlap
 * problems. On NOR boards it then walks the FIS directory slot by slot, comparing each entry to
 * its window and, through CheckEntryData, to the bytes the chip holds.
 */
#include "sim/flash_tools.hpp"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <optional>

#include "base/byte_order.hpp"
#include "platform/sim/faults.hpp"
#include "platform/sim/power_cut.hpp"
#include "platform/sim/session.hpp"
#include "platform/sim/state_file.hpp"
#include "sim/known_images.hpp"
#include "velq/mtd.h"

namespace velq::sim::flash {
namespace {

using platform::flashsim::ChipPath;
using platform::flashsim::ConfigPath;
using platform::flashsim::CountersPath;
using platform::flashsim::DevicePath;
using platform::flashsim::Fault;
using platform::flashsim::FaultKind;
using platform::flashsim::FaultsPath;
using platform::flashsim::FindingsPath;
using platform::flashsim::Label;
using platform::flashsim::Operation;
using platform::flashsim::ParseFault;
using platform::flashsim::ParseFaultLine;
using platform::flashsim::SaveConfig;
using platform::flashsim::Session;
using platform::flashsim::StampsPath;
using platform::flashsim::StateDir;
using platform::flashsim::WindowState;
using platform::sim::Hex;
using platform::sim::ReplaceFile;

// The findings and fault script as lines; none when unreadable.
std::vector<std::string> FileLines(const std::string& path) {
    std::vector<std::string> lines;
    // Any result other than Read yields no lines, so a missing file counts as empty.
    if (platform::sim::ReadStateLines(path, &lines) != platform::sim::ReadResult::Read) lines.clear();
    return lines;
}

// What the boot loader loads is the entry's data length of bytes from its
// flash base. An entry that claims data over nothing but erased bytes, or
// whose length stops short of bytes written after it, describes an image
// the flash does not hold. The directory's length counts its entries and
// the boot loader's settings are a block of their own, so only the second
// rule spares them.
void CheckEntryData(const std::string& name, const Window& w, Session& s, uint32_t length,
                    std::vector<std::string>* problems) {
    // An erased byte reads 0xFF; any other value counts as written.
    auto written = [](char byte) { return byte != '\xFF'; };
    // Only the part of the claim inside the window is scanned; Check reports a length beyond the
    // size separately.
    size_t claimed = std::min<size_t>(length, w.size);
    bool claimedWritten = false;
    std::optional<size_t> lastWritten;
    bool read = s.chip().Scan(s.ChipOffset(w), w.size, [&](std::string_view chunk, uint64_t at) {
        // Searches backward for the last written byte; a fully erased chunk leaves the earlier
        // findings as they were.
        auto last = std::find_if(chunk.rbegin(), chunk.rend(), written);
        if (last == chunk.rend()) return true;
        // The distance rend() - last is one-based. A chunk at 0x1000 whose last written byte is
        // its fifth byte gives offset 0x1004.
        lastWritten = static_cast<size_t>(at) + static_cast<size_t>(chunk.rend() - last) - 1;
        if (at < claimed) {
            // substr clamps at the chunk end, so only bytes below claimed are tested.
            std::string_view inClaim = chunk.substr(0, claimed - static_cast<size_t>(at));
            claimedWritten = claimedWritten || std::any_of(inClaim.begin(), inClaim.end(), written);
        }
        return true;
    });
    if (!read) {
        problems->push_back(Label(w) + " cannot be read from the chip: " + std::strerror(errno));
        return;
    }
    // A zero claim never counts as data over erased bytes.
    if (claimed != 0 && !claimedWritten) {
        problems->push_back("FIS entry [" + name + "] claims data length " + Hex(length) + " but " + Label(w) +
                            " is erased there");
        return;
    }
    if (strcasecmp(name.c_str(), FIS_DIRECTORY_NAME) == 0 || strcasecmp(name.c_str(), FIS_REDBOOT_CONFIG_NAME) == 0) {
        return;
    }
    // A window with no written byte has nothing that could lie beyond the length.
    if (!lastWritten) return;
    // Offset equal to length is already outside the image: length 0x100 covers offsets 0–0xFF, so
    // a byte at 0x100 is reported.
    if (*lastWritten >= length) {
        problems->push_back("FIS entry [" + name + "]: data length " + Hex(length) +
                            " ends before the byte written at offset " + Hex(static_cast<uint32_t>(*lastWritten)) +
                            " of " + Label(w));
    }
}

}  // namespace

std::vector<std::string> Check(const std::string& root) {
    std::vector<std::string> problems;
    Session s;
    // Store runs before the findings file is read, so what Reconcile has just detected is among
    // the problems.
    if (!s.Open(root) || !s.Reconcile() || !s.Store() || !s.LoadChip()) {
        problems.push_back("the simulated flash cannot be read: " + std::string(std::strerror(errno)));
        return problems;
    }
    for (const auto& line : FileLines(FindingsPath(root))) problems.push_back(line);
    // Only fault lines that fail to parse are reported.
    for (const auto& line : FileLines(FaultsPath(root))) {
        std::string why;
        if (!ParseFaultLine(line, &why)) problems.push_back("fault script: " + why + ": " + line);
    }
    const Config& c = s.config();
    for (const auto& w : c.windows) {
        // An off-chip window skips the alignment and state checks.
        if (!c.OnChip(w)) {
            problems.push_back(Label(w) + " at " + Hex(w.start) + " size " + Hex(w.size) + " lies outside the chip " +
                               Hex(c.base) + " size " + Hex(c.size));
            continue;
        }
        // Alignment is measured from the chip base. With base 0xFF800000, start 0xFF840000 is
        // offset 0x40000, a multiple of 0x10000. An erase size of 0 disables the test.
        if (c.eraseSize != 0 && ((w.start - c.base) % c.eraseSize != 0 || w.size % c.eraseSize != 0)) {
            problems.push_back(Label(w) + " is not aligned to the erase block " + Hex(c.eraseSize));
        }
        if (w.state == WindowState::Clobbered) {
            problems.push_back(Label(w) + " was overwritten through the overlapping /dev/mtd" +
                               std::to_string(w.clobberedBy));
        } else if (w.state == WindowState::Moved && c.kind == Kind::Nor) {
            problems.push_back(Label(w) + " was moved or resized and not written since");
        }
    }
    // Each pair is tested once, and empty windows never overlap. The reported end is inclusive,
    // hence to - 1.
    for (size_t i = 0; i < c.windows.size(); ++i) {
        for (size_t j = i + 1; j < c.windows.size(); ++j) {
            const Window& a = c.windows[i];
            const Window& b = c.windows[j];
            if (a.size == 0 || b.size == 0) continue;
            uint64_t from = std::max<uint64_t>(a.start, b.start);
            uint64_t to = std::min<uint64_t>(uint64_t{a.start} + a.size, uint64_t{b.start} + b.size);
            if (from < to) {
                problems.push_back(Label(a) + " and " + Label(b) + " overlap from " + Hex(static_cast<uint32_t>(from)) +
                                   " to " + Hex(static_cast<uint32_t>(to - 1)));
            }
        }
    }
    if (c.kind != Kind::Nor || c.fisDevice < 0) return problems;
    const Window* dir = c.Find(c.fisDevice);
    if (dir == nullptr || !c.OnChip(*dir)) {
        problems.push_back("the FIS directory device /dev/mtd" + std::to_string(c.fisDevice) +
                           " is missing or off the chip");
        return problems;
    }
    std::vector<bool> described(c.windows.size(), false);
    bool ended = false;
    // The directory is read one slot at a time across its whole window; a slot whose first byte is
    // 0xFF ends the list.
    for (size_t at = 0; at + FIS_ENTRY_SIZE <= dir->size; at += FIS_ENTRY_SIZE) {
        unsigned char raw[FIS_ENTRY_SIZE];
        if (!s.chip().Read(s.ChipOffset(*dir) + at, reinterpret_cast<char*>(raw), sizeof raw)) {
            problems.push_back("the FIS directory cannot be read from the chip: " + std::string(std::strerror(errno)));
            return problems;
        }
        if (raw[0] == 0xFF) {
            ended = true;
            break;
        }
        size_t entry = at / FIS_ENTRY_SIZE;
        // A name that does not end inside FIS_NAME_SIZE bytes skips every other test for that
        // entry.
        if (std::memchr(raw, 0, FIS_NAME_SIZE) == nullptr) {
            problems.push_back("FIS entry " + std::to_string(entry) + " has a name without terminator");
            continue;
        }
        std::string name(reinterpret_cast<const char*>(raw));
        // Big-endian fields at the same offsets that Populate writes for the base, size and data
        // length.
        uint32_t base = base::LoadBE32(raw + 16), size = base::LoadBE32(raw + 24), length = base::LoadBE32(raw + 32);
        if (length > size) {
            problems.push_back("FIS entry [" + name + "]: data length " + Hex(length) + " beyond its partition size " +
                               Hex(size));
        }
        bool found = false;
        // Every window whose name matches without regard to case is checked and marked described.
        for (size_t k = 0; k < c.windows.size(); ++k) {
            const Window& w = c.windows[k];
            if (strcasecmp(w.name.c_str(), name.c_str()) != 0) continue;
            found = true;
            described[k] = true;
            // The data is scanned only when the entry's base and size match the window exactly and
            // the window is on the chip.
            if (w.start != base || w.size != size) {
                problems.push_back("FIS entry [" + name + "] says " + Hex(base) + " size " + Hex(size) + " but " +
                                   Label(w) + " covers " + Hex(w.start) + " size " + Hex(w.size));
            } else if (c.OnChip(w)) {
                CheckEntryData(name, w, s, length, &problems);
            }
        }
        if (!found) problems.push_back("FIS entry [" + name + "] has no partition device");
    }
    if (!ended) problems.push_back("the FIS directory on " + Label(*dir) + " has no end mark");
    for (size_t k = 0; k < c.windows.size(); ++k) {
        // Missing entries are reported only when the end mark was found, because the entries of an
        // unterminated directory are not known.
        if (ended && !described[k]) problems.push_back(Label(c.windows[k]) + " has no FIS entry");
    }
    return problems;
}

namespace {
uint32_t FactoryDataLength(const Config& c, const Window& w) {
    struct Length {
        const char* name;
        uint32_t length;
    };
    constexpr Length kLengths[] = {
        {"RedBoot", 0x3A448}, {"zImage", 0xC5EDA},  {"rd.gz", 0xAEE2C},          {"AllLib.tgz", 0x3A0000},
        {"vendor", 0x10000},  {"velqcfg", 0x20000}, {"RedBoot Config", 0x10000},
    };
    // The directory's length is one entry per window: eight windows give 8 * FIS_ENTRY_SIZE.
    if (w.name == FIS_DIRECTORY_NAME) return static_cast<uint32_t>(c.windows.size() * FIS_ENTRY_SIZE);
    for (const auto& entry : kLengths) {
        // The length is capped at the window: junior's 0xD0000 zImage keeps 0xC5EDA, but a longer
        // table length would be cut to the window size.
        if (w.name == entry.name) return std::min(entry.length, w.size);
    }
    // A window with a name not in the table is filled to half its size.
    return w.size / 2;
}
}  // namespace

bool Populate(const std::string& root, std::string_view label, std::string* error) {
    Session s;
    // The flash is only reconciled and loaded here; state is stored at the end, once the chip has
    // been written.
    if (!s.Open(root) || !s.Reconcile() || !s.LoadChip()) {
        if (error) *error = std::string("cannot load the simulated flash: ") + std::strerror(errno);
        return false;
    }
    Config& c = s.config();
    std::string directory;
    for (auto& w : c.windows) {
        // Off-chip windows get neither content nor a directory entry.
        if (!c.OnChip(w)) continue;
        uint32_t length = FactoryDataLength(c, w);
        w.dataLength = length;
        w.state = WindowState::Ok;
        if (c.kind == Kind::Nor) {
            // The entry starts zeroed and the name is cut to FIS_NAME_SIZE - 1 bytes, so it always
            // keeps the terminator that Check requires.
            unsigned char raw[FIS_ENTRY_SIZE] = {};
            std::memcpy(raw, w.name.data(), std::min<size_t>(w.name.size(), FIS_NAME_SIZE - 1));
            base::StoreBE32(raw + 16, w.start);
            base::StoreBE32(raw + 20, w.start);
            base::StoreBE32(raw + 24, w.size);
            base::StoreBE32(raw + 32, length);
            directory.append(reinterpret_cast<const char*>(raw), sizeof raw);
        }
        // The directory window is written after this loop from the collected entries, so it gets
        // no content lines.
        if (c.kind == Kind::Nor && w.index == c.fisDevice) continue;
        std::string content;
        // Each line carries the offset at which it starts, so any copied or shifted stretch shows
        // where it came from.
        while (content.size() < length) {
            char line[128];
            std::snprintf(line, sizeof line, "velq-sim %s %s %.*s offset 0x%08zX\n", c.board.c_str(), w.name.c_str(),
                          static_cast<int>(label.size()), label.data(), content.size());
            content += line;
        }
        // The last line is cut to the exact length; the rest of the window keeps what the chip
        // held, which is erased after Create.
        content.resize(length);
        if (!s.chip().Write(s.ChipOffset(w), content)) {
            if (error) *error = std::string("cannot write the simulated flash: ") + std::strerror(errno);
            return false;
        }
        // Records the name, length and content hash of each factory image under the label.
        const images::KnownImage image{w.name, length, images::Hash(images::kSeed, content),
                                       "factory " + std::string(label)};
        if (!images::Remember(root, image)) {
            if (error) *error = std::string("cannot record the factory images: ") + std::strerror(errno);
            return false;
        }
    }
    if (c.kind == Kind::Nor) {
        const Window* dir = c.Find(c.fisDevice);
        // Every entry must fit in the directory window, or nothing of the directory is written.
        if (dir == nullptr || !c.OnChip(*dir) || directory.size() > dir->size) {
            if (error) *error = "the board has no room for its FIS directory";
            return false;
        }
        if (!s.chip().Write(s.ChipOffset(*dir), directory)) {
            if (error) *error = std::string("cannot write the simulated flash: ") + std::strerror(errno);
            return false;
        }
    }
    // Regenerate rebuilds the partition files from the changed chip before Store saves the state.
    s.ChipChanged();
    if (!s.Regenerate() || !s.Store()) {
        if (error) *error = std::string("cannot store the simulated flash: ") + std::strerror(errno);
        return false;
    }
    return true;
}

std::optional<Config> BoardLayout(std::string_view board) {
    struct Part {
        const char* name;
        uint32_t start;
        uint32_t size;
    };
    auto make = [](std::string_view name, Kind kind, uint32_t base, uint32_t size, uint32_t erase, int fis,
                   std::initializer_list<Part> parts) {
        Config c;
        c.board = std::string(name);
        c.kind = kind;
        c.base = base;
        c.size = size;
        c.eraseSize = erase;
        c.fisDevice = fis;
        // flashType is "0x1" for MSys boards and "0x0" for the others.
        c.flashType = kind == Kind::MSys ? "0x1" : "0x0";
        int index = 0;
        for (const auto& part : parts) {
            // Device numbers follow list order, so standard's FIS Directory becomes index 7 and
            // junior's index 5, matching their fis arguments. Only NOR windows start locked.
            c.windows.push_back(Window{.index = index++,
                                       .start = part.start,
                                       .size = part.size,
                                       .locked = kind == Kind::Nor,
                                       .name = part.name});
        }
        return c;
    };
    if (board == "standard") {
        return make(board, Kind::Nor, 0xFF800000, 0x800000, 0x10000, 7,
                    {{"RedBoot", 0xFF800000, 0x40000},
                     {"zImage", 0xFF840000, 0x100000},
                     {"rd.gz", 0xFF940000, 0x200000},
                     {"AllLib.tgz", 0xFFB40000, 0x400000},
                     {"vendor", 0xFFF40000, 0x10000},
                     {"velqcfg", 0xFFF50000, 0x90000},
                     {"RedBoot Config", 0xFFFE0000, 0x10000},
                     {"FIS Directory", 0xFFFF0000, 0x10000}});
    }
    if (board == "junior") {
        // Junior lists its windows out of address order and leaves 0xFFEF0000 to 0xFFF00000 to no
        // window, which the map draws as unused.
        return make(board, Kind::Nor, 0xFFE00000, 0x200000, 0x10000, 5,
                    {{"RedBoot", 0xFFF00000, 0x40000},
                     {"zImage", 0xFFE00000, 0xD0000},
                     {"rd.gz", 0xFFF40000, 0xB0000},
                     {"vendor", 0xFFED0000, 0x10000},
                     {"RedBoot Config", 0xFFEE0000, 0x10000},
                     {"FIS Directory", 0xFFFF0000, 0x10000}});
    }
    if (board == "msys") {
        constexpr uint32_t u = MSYS_UNIT_SIZE;
        // Sizes are given in units and the erase size is one unit. The FIS device is -1, so Check
        // and Populate skip the directory.
        return make(board, Kind::MSys, 0, MSYS_FORMAT_UNITS * u, u, -1,
                    {{"RedBoot", 0, 16 * u},
                     {"zImage", 16 * u, 64 * u},
                     {"rd.gz", 80 * u, 128 * u},
                     {"AllLib.tgz", 208 * u, 512 * u},
                     {"vendor", 720 * u, 4 * u},
                     {"velqcfg", 724 * u, 64 * u},
                     {"RedBoot Config", 788 * u, 4 * u},
                     {"FIS Directory", 792 * u, 4 * u}});
    }
    // An unknown board name yields no layout.
    return std::nullopt;
}

bool Create(const std::string& root, const Config& config, std::string* error) {
    auto failed = [&](const std::string& what) {
        // Reports errno as it stands when failed is called, right after the failing step.
        if (error) *error = what + ": " + std::strerror(errno);
        return false;
    };
    for (const std::string& dir : {root, StateDir(root), root + "/dev"}) {
        // Directories that already exist are accepted; the list order creates the parent first.
        if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return failed("mkdir " + dir);
    }
    // Removes the files of a previous flash so none of them carries over; failures such as missing
    // files are ignored.
    for (const auto& w : config.windows) ::unlink(DevicePath(root, w.index).c_str());
    ::unlink(FindingsPath(root).c_str());
    ::unlink(CountersPath(root).c_str());
    ::unlink(StampsPath(root).c_str());
    ::unlink(images::ImagesPath(root).c_str());
    ::unlink(platform::flashsim::PowerPath(root).c_str());
    // The new chip is config.size bytes of 0xFF, fully erased.
    if (!ReplaceFile(ChipPath(root), std::string(config.size, '\xFF'))) return failed("chip image");
    if (!SaveConfig(root, config)) return failed("flash state");
    if (!ReplaceFile(FaultsPath(root), "# Fault script of the simulated flash (docs/simulated-flash.md).\n")) {
        return failed("fault script");
    }
    Session s;
    // Regenerate builds the partition files from the erased chip and the state saved above.
    if (!s.Open(root) || !s.Regenerate()) return failed("partition files");
    return true;
}

bool WriteChip(const std::string& root, uint32_t address, std::string_view bytes, std::string* error) {
    Session s;
    if (!s.Open(root) || !s.Reconcile() || !s.LoadChip()) {
        if (error) *error = std::string("cannot load the simulated flash: ") + std::strerror(errno);
        return false;
    }
    const Config& c = s.config();
    // The end is tested in 64 bits: 0x20 bytes at 0xFFFFFFF0 on a chip ending at 0x100000000 reach
    // 0x100000010 and are rejected instead of wrapping.
    if (address < c.base || uint64_t{address} + bytes.size() > uint64_t{c.base} + c.size) {
        if (error) *error = "range outside the chip";
        return false;
    }
    // Chip offsets are measured from the chip base.
    if (!s.chip().Write(address - c.base, bytes)) {
        if (error) *error = std::string("cannot write the simulated flash: ") + std::strerror(errno);
        return false;
    }
    s.ChipChanged(address, uint64_t{address} + bytes.size());
    if (!s.Regenerate() || !s.Store()) {
        if (error) *error = std::string("cannot store the simulated flash: ") + std::strerror(errno);
        return false;
    }
    return true;
}

bool ReadChip(const std::string& root, uint32_t address, uint32_t length, std::string* out) {
    Session s;
    if (!s.Open(root) || !s.Reconcile() || !s.Store() || !s.LoadChip()) return false;
    const Config& c = s.config();
    // A range that does not lie wholly on the chip returns false before out is touched.
    if (address < c.base || uint64_t{address} + length > uint64_t{c.base} + c.size) return false;
    out->resize(length);
    return s.chip().Read(address - c.base, out->data(), length);
}

bool Sync(const std::string& root, std::string* error) {
    Session s;
    if (!s.Open(root) || !s.Reconcile() || !s.Store()) {
        if (error) *error = std::string("cannot sync the simulated flash: ") + std::strerror(errno);
        return false;
    }
    return true;
}

bool AddFault(const std::string& root, std::string_view line, std::string* error) {
    // The line is parsed before any session opens, so a malformed line fails without touching the
    // flash.
    auto fault = ParseFault(line, error);
    if (!fault) return false;
    Session s;  // serialises with running simulator calls
    if (!s.Open(root)) {
        if (error) *error = std::string("no simulated flash: ") + std::strerror(errno);
        return false;
    }
    // A fault on a device the board lacks would never strike.
    if (fault->device >= 0 && s.config().Find(fault->device) == nullptr) {
        if (error) {
            *error = "the board has no /dev/mtd" + std::to_string(fault->device) +
                     " (its devices: /dev/mtd0 to /dev/mtd" +
                     std::to_string(s.config().windows.empty() ? 0 : s.config().windows.back().index) + ")";
        }
        return false;
    }
    std::string text;
    // A missing or unreadable script counts as empty.
    if (platform::sim::ReadStatePrefix(FaultsPath(root), platform::sim::kWholeFile, &text) !=
        platform::sim::ReadResult::Read) {
        text.clear();
    }
    // The new line must start on a line of its own.
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += std::string(line);
    // The n-th operation is counted from now on.
    if ((fault->kind == FaultKind::Fail || fault->kind == FaultKind::Corrupt || fault->kind == FaultKind::Cut) &&
        !line.ends_with("after=") && line.find(" after=") == std::string_view::npos) {
        text += " after=" + std::to_string(s.Counted(fault->CountedOperation(), fault->device));
    }
    text += "\n";
    // The whole script is rewritten with the new line at its end.
    if (!ReplaceFile(FaultsPath(root), text)) {
        if (error) *error = std::string("cannot write the fault script: ") + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace velq::sim::flash
