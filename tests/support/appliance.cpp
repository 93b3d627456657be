// The appliance's flash side and the shared readers: made and read
// in-process through the simulator, with no built program needed.
#include "tests/support/appliance.hpp"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "base/byte_order.hpp"
#include "sim/flash_tools.hpp"

namespace velq::test {

namespace flashsim = platform::flashsim;
namespace simflash = sim::flash;

// Reads the counters file as whitespace-separated "name index count" triples and returns the count
// of the first match on the op and, when a device is given, on its decimal text. For example,
// "erase 2 5" gives 5 for ("erase", 2) and for ("erase", nullopt). It returns 0 when nothing
// matches; reading also stops at the first triple whose count does not parse.
long SimCounter(const std::string& root, std::string_view op, std::optional<int> device) {
    std::istringstream in(ReadFile(root + "/sim/counters"));
    std::string name, index;
    long count = 0;
    while (in >> name >> index >> count) {
        if (name == op && (!device || index == std::to_string(*device))) return count;
    }
    return 0;
}

// The search for ':' starts at index 2, which skips the colon after the phase letter, so the cut
// falls at the second colon: "P:40:  " gives "P:40". With no second colon, find returns npos and
// the whole record is kept.
std::string ProgressText(const std::string& root) {
    std::string record = ReadFile(root + "/tmp/update.progress");
    return record.substr(0, record.find(':', 2));
}

bool LoadFlashState(const std::string& root, FlashState* state) { return flashsim::LoadConfig(root, state, nullptr); }

bool WriteChip(const std::string& root, uint32_t address, std::string_view bytes, std::string* error) {
    return simflash::WriteChip(root, address, bytes, error);
}

// VELQ_ROOT is pointed at the new root before the flash is built. An unknown board leaves `layout`
// empty and only adds a test failure, so the object still exists with an empty flash.
Appliance::Appliance(FlashOnly flash) : root_(dir_.File("appliance")) {
    EnterRoot();
    auto layout = simflash::BoardLayout(flash.board);
    std::string error;
    if (!layout || !simflash::Create(root_, *layout, &error) || !simflash::Populate(root_, "test", &error)) {
        ADD_FAILURE() << "cannot create the simulated flash: " << error;
    }
}

// Only the first call sets the variable; later calls keep the ScopedEnv already held.
void Appliance::EnterRoot() {
    if (!env_) env_.emplace("VELQ_ROOT", root_);
}

void Appliance::Write(std::string_view appliancePath, std::string_view content) const {
    // Parent folders are created first so that a write to a path in a folder not yet made, such as
    // "/etc/new/file", does not fail.
    std::filesystem::create_directories(std::filesystem::path(Path(appliancePath)).parent_path());
    WriteFile(Path(appliancePath), content);
}

bool Appliance::Logged(std::string_view text) const { return Contains(Syslog(), text); }

std::optional<ProgressRecord> Appliance::Progress() const {
    std::string text = Read("/tmp/update.progress");
    char phase = 0;
    int percent = 0;
    char colon = 0;
    // The record must be a letter, a colon, a number and a colon right after it: "P:40:" gives
    // {'P', 40}, while "P:40" or "P:40 " gives nullopt.
    if (std::sscanf(text.c_str(), "%c:%d%c", &phase, &percent, &colon) != 3 || colon != ':') return std::nullopt;
    return ProgressRecord{phase, percent};
}

std::string Appliance::Chip() const {
    std::string error, bytes;
    // Sync runs first so that what the windows' files hold is taken onto the chip before the whole
    // range [base, base+size) is read. A failure is only recorded, and whatever bytes were read
    // are still returned.
    EXPECT_TRUE(simflash::Sync(root_, &error)) << error;
    FlashState config = State();
    EXPECT_TRUE(simflash::ReadChip(root_, config.base, config.size, &bytes));
    return bytes;
}

std::string Appliance::Chip(uint32_t address, uint32_t length) const {
    std::string bytes;
    EXPECT_TRUE(simflash::ReadChip(root_, address, length, &bytes));
    return bytes;
}

bool Appliance::WriteChip(uint32_t address, std::string_view bytes, std::string* error) const {
    return test::WriteChip(root_, address, bytes, error);
}

void PatchFlash(const Appliance& box, uint32_t address, std::string_view bytes) {
    std::string error;
    // ASSERT_TRUE here returns from PatchFlash alone, not from the calling test.
    ASSERT_TRUE(box.WriteChip(address, bytes, &error)) << error;
}

bool Appliance::Sync() const { return simflash::Sync(root_, nullptr); }

FlashState Appliance::State() const {
    FlashState config;
    std::string error;
    EXPECT_TRUE(flashsim::LoadConfig(root_, &config, &error)) << error;
    return config;
}

std::vector<uint32_t> Appliance::WindowSizes() const {
    std::vector<uint32_t> sizes;
    for (const auto& w : State().windows) sizes.push_back(w.size);
    return sizes;
}

void Appliance::Save(const FlashState& state) const { EXPECT_TRUE(flashsim::SaveConfig(root_, state)); }

void Appliance::Unlock(int device) const {
    auto config = State();
    // The device must be in the saved config, since Find's result is dereferenced unchecked.
    config.Find(device)->locked = false;
    Save(config);
}

void Appliance::Fault(const std::string& line) const {
    std::string error;
    ASSERT_TRUE(simflash::AddFault(root_, line, &error)) << error;
}

std::vector<std::string> Appliance::Problems() const { return simflash::Check(root_); }

std::vector<FIS_ENTRY> Appliance::Directory() const {
    // VELQ_ROOT points at this appliance during the calls, even when EnterRoot was never called.
    ScopedEnv env("VELQ_ROOT", root_);
    std::string device = "/dev/mtd" + std::to_string(State().fisDevice);
    int32_t cb = 0;
    std::vector<FIS_ENTRY> entries;
    // This is a two-call pattern. The first call, with no buffer, reports the directory's size in
    // bytes in cb. The second fills a buffer of cb / sizeof(FIS_ENTRY) entries and returns how
    // many it wrote, which trims the vector. A negative count yields an empty vector.
    if (VELQMTDGetPartitionInfo(device.c_str(), nullptr, 0, &cb) < 0 || cb <= 0) {
        ADD_FAILURE() << "cannot read the FIS directory";
        return entries;
    }
    entries.resize(static_cast<size_t>(cb) / sizeof(FIS_ENTRY));
    int count = VELQMTDGetPartitionInfo(device.c_str(), entries.data(), cb, &cb);
    EXPECT_GE(count, 0);
    entries.resize(count > 0 ? static_cast<size_t>(count) : 0);
    return entries;
}

const FIS_ENTRY* Appliance::Entry(const std::vector<FIS_ENTRY>& directory, std::string_view name) const {
    for (const auto& entry : directory) {
        // szName need not be NUL-terminated, so the compare stops at the first NUL or at the
        // field's end. The returned pointer is valid only while `directory` lives.
        if (name == std::string_view(entry.szName, strnlen(entry.szName, sizeof entry.szName))) return &entry;
    }
    ADD_FAILURE() << "no directory entry " << name;
    return nullptr;
}

std::string FailureLine(int status) {
    return "Failed to accomplish the update! (errno = " + std::to_string(status) + ")";
}

std::string FailedLogLine(int status) { return "\t" + FailureLine(status) + "\n"; }

int ServiceActions(std::string_view calls, std::string_view action) {
    int count = 0;
    // Only lines ending in '\n' are counted, and the action must follow a space. With "rc net
    // restart\nweb-restart\n" and "restart", the count is 1, because the second line has '-'
    // before the action.
    for (size_t at = 0, end; (end = calls.find('\n', at)) != std::string_view::npos; at = end + 1) {
        std::string_view line = calls.substr(at, end - at);
        if (line.size() > action.size() && line.ends_with(action) && line[line.size() - action.size() - 1] == ' ') {
            ++count;
        }
    }
    return count;
}

std::string Image(size_t size, char seed) {
    std::string bytes(size, '\0');
    // Byte i is seed + 7·i + i/4096, kept to 8 bits. With seed 'A' (65), bytes 0 and 1 are 65 and
    // 72. The 7·i part repeats every 256 bytes, and the i/4096 part shifts each 4096-byte block by
    // one, so equal offsets in different blocks differ.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(static_cast<unsigned char>(seed) + i * 7 + i / 4096);
    return bytes;
}

std::string EncodedEntry(std::string_view name, uint32_t base, uint32_t size, uint32_t length) {
    FIS_ENTRY entry{};
    // A name that fills szName is copied without a terminating NUL. The memory base is set equal
    // to the flash base, and every other field stays zero.
    std::memcpy(entry.szName, name.data(), std::min(name.size(), sizeof entry.szName));
    entry.ulFlashBase = base;
    entry.ulMemBase = base;
    entry.ulSize = size;
    entry.ulDataLength = length;
    unsigned char raw[FIS_ENTRY_SIZE];
    VELQFISEntryEncode(&entry, raw);
    return std::string(reinterpret_cast<char*>(raw), sizeof raw);
}

std::string BigEndianWord(uint32_t value) {
    unsigned char raw[4];
    base::StoreBE32(raw, value);
    return std::string(reinterpret_cast<char*>(raw), sizeof raw);
}

std::string Region(const std::string& chip, const std::vector<FIS_ENTRY>& directory, const FIS_ENTRY* entry,
                   size_t length) {
    uint32_t base = UINT32_MAX;
    // The chip image is taken to start at the lowest flash base in the directory, so the entry's
    // offset is its base minus that minimum. An empty directory leaves the minimum at UINT32_MAX,
    // which makes any lower base return "". substr also clips `length` at the chip's end.
    for (const auto& e : directory) base = std::min(base, e.ulFlashBase);
    if (entry == nullptr || entry->ulFlashBase < base || entry->ulFlashBase - base >= chip.size()) return "";
    return chip.substr(entry->ulFlashBase - base, length);
}

}  // namespace velq::test
