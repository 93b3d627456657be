/*
 * Reads and writes the simulated flash's configuration file, a line-based text file in the state
 * directory, and builds the paths of the other state files kept beside it. LoadConfig parses each
 * line either as a one-value setting or as a window record, and it rejects the whole file at the
 * first bad line. SaveConfig writes the same keys and window fields in the order LoadConfig reads
 * them. A window's state is stored as ok, moved or clobbered:N; ParseState reads that text and
 * StateText writes it. Config::Find looks up a window by device index, and OnChip checks that a
 * window lies inside the chip's address range.
 */
#include "platform/sim/flash_state.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/sim/state_file.hpp"

namespace velq::platform::flashsim {
namespace {

using sim::Hex;
using sim::ParseNumber;

constexpr std::string_view kClobberedPrefix = "clobbered:";

// Sets *clobberedBy only for the clobbered form, and only when the device number after the prefix
// is at most 255. So "clobbered:256" gives nullopt and leaves clobberedBy unchanged.
std::optional<WindowState> ParseState(std::string_view text, int* clobberedBy) {
    if (text == "ok") return WindowState::Ok;
    if (text == "moved") return WindowState::Moved;
    if (!text.starts_with(kClobberedPrefix)) return std::nullopt;
    auto device = ParseNumber(text.substr(kClobberedPrefix.size()));
    if (!device || *device > 255) return std::nullopt;
    *clobberedBy = static_cast<int>(*device);
    return WindowState::Clobbered;
}

}  // namespace

std::string StateText(const Window& w) {
    switch (w.state) {
        case WindowState::Ok:
            return "ok";
        case WindowState::Moved:
            return "moved";
        case WindowState::Clobbered:
            // Gives the same text ParseState reads back; a window clobbered by device 3 prints
            // "clobbered:3".
            return std::string(kClobberedPrefix) + std::to_string(w.clobberedBy);
    }
    // Reached only if state holds a value outside the three listed cases; the ok text is used
    // then.
    return "ok";
}

Window* Config::Find(int index) {
    for (auto& w : windows) {
        if (w.index == index) return &w;
    }
    return nullptr;
}

// The const overload runs the non-const search, which only reads the windows.
const Window* Config::Find(int index) const { return const_cast<Config*>(this)->Find(index); }

bool Config::OnChip(const Window& w) const {
    // Widening before adding keeps start + size from wrapping. In 32 bits, base 0 and size
    // 0x1000000 with a window at 0xFFFFF000 of size 0x2000 would sum to 0x1000 and pass; in 64
    // bits the sum is 0x100001000, so the check fails.
    return w.start >= base && uint64_t{w.start} + w.size <= uint64_t{base} + size;
}

std::string StateDir(const std::string& root) { return sim::StateDir(root); }
std::string ConfigPath(const std::string& root) { return StateDir(root) + "/flash.conf"; }
std::string ChipPath(const std::string& root) { return StateDir(root) + "/chip.img"; }
std::string FaultsPath(const std::string& root) { return StateDir(root) + "/faults"; }
std::string CountersPath(const std::string& root) { return StateDir(root) + "/counters"; }
std::string StampsPath(const std::string& root) { return StateDir(root) + "/stamps"; }
std::string FindingsPath(const std::string& root) { return StateDir(root) + "/findings"; }
// Device nodes live under root/dev and not in the state directory; index 2 gives root +
// "/dev/mtd2".
std::string DevicePath(const std::string& root, int index) { return root + "/dev/mtd" + std::to_string(index); }

// Accepts "mtd2" or "/dev/mtd2" and returns 2. "mtd", "mtd-1" and "mtd2x" give nullopt, because
// everything after "mtd" must be a non-negative decimal.
std::optional<int> ParseDevice(std::string_view text) {
    if (text.starts_with("/dev/")) text.remove_prefix(5);
    if (!text.starts_with("mtd")) return std::nullopt;
    text.remove_prefix(3);
    int index = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), index);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || index < 0) {
        return std::nullopt;
    }
    return index;
}

std::string Label(const Window& w) { return "/dev/mtd" + std::to_string(w.index) + " (" + w.name + ")"; }

bool LoadConfig(const std::string& root, Config* config, std::string* error) {
    std::vector<std::string> lines;
    if (sim::ReadStateLines(ConfigPath(root), &lines) != sim::ReadResult::Read) {
        // The message uses errno as left by the failed read; callers may pass a null error.
        if (error) *error = "no simulated flash in " + root + " (" + std::strerror(errno) + ")";
        return false;
    }
    // Parsing into a local Config means a rejected file leaves *config unchanged.
    Config c;
    c.windows.clear();
    auto bad = [&](const std::string& line) {
        if (error) *error = ConfigPath(root) + ": bad line: " + line;
        return false;
    };
    for (const auto& line : lines) {
        auto words = sim::Words(line);
        std::string_view key = words[0];
        if (key == "window") {
            // Format: window INDEX START SIZE locked|unlocked DATALENGTH STATE NAME. The name
            // takes the rest of the line, so there must be at least eight words.
            if (words.size() < 8) return bad(line);
            Window w;
            auto index = ParseNumber(words[1]);
            auto start = ParseNumber(words[2]);
            auto size = ParseNumber(words[3]);
            auto length = ParseNumber(words[5]);
            auto state = ParseState(words[6], &w.clobberedBy);
            if (!index || *index > 255 || !start || !size || !length || !state ||
                (words[4] != "locked" && words[4] != "unlocked")) {
                return bad(line);
            }
            w.index = static_cast<int>(*index);
            w.start = *start;
            w.size = *size;
            w.locked = words[4] == "locked";
            w.dataLength = *length;
            w.state = *state;
            // The name is cut from the raw line at the eighth word's offset, so it keeps its inner
            // blanks. "window 1 0x0 0x20000 locked 0x0 ok boot loader" gets the name "boot
            // loader".
            size_t nameAt = static_cast<size_t>(words[7].data() - line.data());
            w.name = line.substr(nameAt);
            // A second window with the same device index rejects the file.
            if (c.Find(w.index) != nullptr) return bad(line);
            c.windows.push_back(w);
            continue;
        }
        // Every key other than window takes exactly one value.
        if (words.size() != 2) return bad(line);
        std::string value(words[1]);
        if (key == "board") {
            c.board = value;
        } else if (key == "kind") {
            if (value != "nor" && value != "msys") return bad(line);
            c.kind = value == "nor" ? Kind::Nor : Kind::MSys;
        } else if (key == "base" || key == "size" || key == "erasesize") {
            auto number = ParseNumber(value);
            if (!number) return bad(line);
            (key == "base" ? c.base : key == "size" ? c.size : c.eraseSize) = *number;
        } else if (key == "fisdevice") {
            // "none" stores -1; a value that does not parse becomes device 0 and is not treated as
            // an error.
            c.fisDevice = value == "none" ? -1 : static_cast<int>(ParseNumber(value).value_or(0));
        } else if (key == "erasetime" || key == "programrate" || key == "readrate") {
            // Decimal only: these are times and rates, not addresses. A rate
            // of 0 would make every operation last for ever.
            auto number = sim::ParseDecimal<uint32_t>(value);
            // erasetime may be 0, but programrate and readrate may not.
            if (!number || (*number == 0 && key != "erasetime")) return bad(line);
            (key == "erasetime" ? c.eraseTime : key == "programrate" ? c.programRate : c.readRate) = *number;
        } else if (key == "flashtype") {
            c.flashType = value;
        } else if (key == "buffer") {
            c.buffer = value;
        } else {
            return bad(line);
        }
    }
    // The chip must end at or below 4 GiB. Base 0xFF000000 with size 0x2000000 ends at
    // 0x101000000, so the file is rejected.
    if (uint64_t{c.base} + c.size > (uint64_t{1} << 32)) return bad("base + size beyond 4 GiB");
    // Windows are kept in device-index order whatever the file order, and SaveConfig writes them
    // back in that order.
    std::sort(c.windows.begin(), c.windows.end(), [](const Window& a, const Window& b) { return a.index < b.index; });
    *config = std::move(c);
    return true;
}

// Writes the timing keys only for NOR. For msys they are left out, and a later LoadConfig keeps
// the values a fresh Config starts with.
bool SaveConfig(const std::string& root, const Config& c) {
    std::string text =
        "# Simulated flash of a velq appliance; format in docs/simulated-flash.md.\n"
        "# window DEVICE START SIZE locked|unlocked DATALENGTH STATUS NAME\n";
    text += "board " + c.board + "\n";
    text += std::string("kind ") + (c.kind == Kind::Nor ? "nor" : "msys") + "\n";
    text += "base " + Hex(c.base) + "\nsize " + Hex(c.size) + "\nerasesize " + Hex(c.eraseSize) + "\n";
    text += "fisdevice " + (c.fisDevice < 0 ? std::string("none") : std::to_string(c.fisDevice)) + "\n";
    text += "flashtype " + c.flashType + "\nbuffer " + c.buffer + "\n";
    if (c.kind == Kind::Nor) {
        text +=
            "# NOR timing: microseconds per erase block, bytes per second programmed and read.\n"
            "# Defaults: 64 Mbit parallel NOR datasheets' typical block erase (0.7 s per 64 KiB)\n"
            "# and word program and read times (docs/simulated-flash.md, \"Device time\").\n";
        text += "erasetime " + std::to_string(c.eraseTime) + "\nprogramrate " + std::to_string(c.programRate) +
                "\nreadrate " + std::to_string(c.readRate) + "\n";
    }
    for (const auto& w : c.windows) {
        text += "window " + std::to_string(w.index) + " " + Hex(w.start) + " " + Hex(w.size) +
                (w.locked ? " locked " : " unlocked ") + Hex(w.dataLength) + " " + StateText(w) + " " + w.name + "\n";
    }
    return sim::ReplaceFile(ConfigPath(root), text);
}

}  // namespace velq::platform::flashsim
