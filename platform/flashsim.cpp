// The flash simulator. The chip image is the truth; the partition files
// under <root>/dev are its windows, compared with the chip and brought back
// into agreement at every flash call and every open of a partition device
// (see docs/simulated-flash.md for the reasons).
#include "platform/flashsim.hpp"

#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <span>

#include "platform/fs.hpp"
#include "platform/root.hpp"
#include "velq/mtd.h"

namespace velq::platform::flashsim {
namespace {

// Board-encoded request codes built with the same macro as the other request constants.
// OperationOf treats each one as equal to the matching host MEM* request, so a caller may use
// either numbering.
constexpr unsigned long kPpcGetInfo = VELQ_PPC_IOC(VELQ_PPC_IOC_READ, 'M', 0x01, 32);
constexpr unsigned long kPpcErase = VELQ_PPC_IOC(VELQ_PPC_IOC_WRITE, 'M', 0x02, 8);
constexpr unsigned long kPpcLock = VELQ_PPC_IOC(VELQ_PPC_IOC_WRITE, 'M', 0x05, 8);
constexpr unsigned long kPpcUnlock = VELQ_PPC_IOC(VELQ_PPC_IOC_WRITE, 'M', 0x06, 8);

// Pairs a symbolic errno name with its value, so that fault scripts and flash answers can be
// written with names instead of numbers.
struct ErrnoName {
    const char* name;
    int value;
};
// ParseErrno tries these names before it tries a plain number, so "EIO" and its numeric value
// select the same fault error.
constexpr ErrnoName kErrnoNames[] = {
    {"EPERM", EPERM},   {"ENOENT", ENOENT}, {"EIO", EIO},       {"ENXIO", ENXIO},
    {"EAGAIN", EAGAIN}, {"ENOMEM", ENOMEM}, {"EACCES", EACCES}, {"EFAULT", EFAULT},
    {"EBUSY", EBUSY},   {"ENODEV", ENODEV}, {"EINVAL", EINVAL}, {"ENOTTY", ENOTTY},
    {"ENOSPC", ENOSPC}, {"EROFS", EROFS},   {"ENOSYS", ENOSYS}, {"ETIMEDOUT", ETIMEDOUT},
};

// The operations that a fail fault may name. ParseFault reports any other name as unknown, so a
// misspelt operation is caught and cannot sit silently in the script without ever striking.
// Besides the names OperationOf returns, the list holds open and dd, which OpenDevice and CountDd
// count.
constexpr const char* kOperations[] = {"open",        "getinfo",       "erase",
                                       "lock",        "unlock",        "setgeometry",
                                       "modifyentry", "msysformat",    "msyspartition",
                                       "msysreport",  "dd"};

// Gives the listed value for a known name, otherwise a whole decimal integer above zero. "0",
// "-5", "5x" and empty text all give nothing.
std::optional<int> ParseErrno(std::string_view text) {
    for (const auto& entry : kErrnoNames) {
        if (text == entry.name) return entry.value;
    }
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check makes trailing characters reject the whole word instead of being ignored, so
    // "12ab" fails rather than reading as 12.
    if (ec != std::errc{} || end != text.data() + text.size() || value <= 0) return std::nullopt;
    return value;
}

// Reads the whole word as a 32-bit value, in decimal or in hexadecimal after 0x or 0X. A value
// above 0xFFFFFFFF fails through from_chars' range error. A bare "0x" has size 2, so it is not
// taken as a prefix; the decimal parse then stops at 'x' and fails.
std::optional<uint32_t> ParseNumber(std::string_view text) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    if (text.empty()) return std::nullopt;
    uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Always eight upper-case digits, so 4096 becomes 0x00001000. The config file and the findings use
// this form, and ParseNumber reads it back.
std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// Splits only on spaces and tabs, and a run of separators yields no empty word. The views point
// into line, so line must outlive them. LoadConfig relies on this when it takes a window's name as
// the rest of the line.
std::vector<std::string_view> Words(std::string_view line) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

// Cuts each line at its first '#' and trims trailing spaces, tabs and carriage returns, then keeps
// only non-empty lines; leading blanks stay for Words to skip. For "a # b\n\n c\r" the result is
// "a" and " c". Every kept line therefore has at least one word.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
            line.pop_back();
        }
        if (!line.empty()) lines.push_back(line);
        // When no newline is left, end equals the size, so start passes the size and the loop
        // stops without reading past the text.
        start = end + 1;
    }
    return lines;
}

// The simulator's own files always lie inside the root it was given, which
// is derived from the device path; plain system calls are used so that the
// open hook of the file system boundary is not entered again.
// Reads a whole file into a buffer that only ever grows, so that a session
// comparing many partition files allocates (and clears) memory once.
bool ReadInto(const std::string& path, std::string* buffer, size_t* length) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.Get(), &st) != 0) return false;
    // The spare byte lets the final read, the one that returns zero at end of file, happen without
    // doubling the buffer when fstat's size was exact. A file that grew after fstat still fills
    // the buffer and makes the loop double it.
    size_t want = static_cast<size_t>(st.st_size) + 1;
    if (buffer->size() < want) buffer->resize(want);
    size_t have = 0;
    for (;;) {
        if (have == buffer->size()) buffer->resize(buffer->size() * 2);
        ssize_t got = ::read(fd.Get(), buffer->data() + have, buffer->size() - have);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) break;
        have += static_cast<size_t>(got);
    }
    *length = have;
    return true;
}

// Clearing first makes ReadInto size the buffer for this file. On success out holds exactly the
// file's bytes.
bool ReadAll(const std::string& path, std::string* out) {
    size_t length = 0;
    out->clear();
    if (!ReadInto(path, out, &length)) return false;
    out->resize(length);
    return true;
}

// How a file differs from the bytes it should hold: its length, and the
// first and one past the last differing offset within the common length
// (equal when none differs). Read in chunks so that a session's memory does
// not grow with the partition; nothing on a read error.
struct Difference {
    // Total bytes the file held, read to its end. This may be more or fewer than the wanted
    // length.
    size_t fileSize = 0;
    size_t first = 0;
    size_t last = 0;
};
// Reads fd from its current position, so the caller passes a freshly opened descriptor. chunk is
// the session's shared buffer; it is grown once to 64 KiB and reused for every file.
std::optional<Difference> CompareFile(int fd, std::string_view want, std::string* chunk) {
    constexpr size_t kChunk = 64 * 1024;
    if (chunk->size() < kChunk) chunk->resize(kChunk);
    Difference diff;
    bool found = false;
    for (;;) {
        ssize_t got = ::read(fd, chunk->data(), chunk->size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        size_t offset = diff.fileSize;
        diff.fileSize += static_cast<size_t>(got);
        // Bytes past the wanted length only add to fileSize. A longer file shows up through
        // fileSize and not through first and last, and the same holds for a shorter file's missing
        // tail.
        if (offset >= want.size()) continue;
        size_t common = std::min(static_cast<size_t>(got), want.size() - offset);
        const char* mine = chunk->data();
        const char* theirs = want.data() + offset;
        if (std::memcmp(mine, theirs, common) == 0) continue;
        // This chunk is known to differ, so both scans stop inside [0, common). lo ends at the
        // first differing byte and hi just past the last one.
        size_t lo = 0, hi = common;
        while (mine[lo] == theirs[lo]) ++lo;
        while (mine[hi - 1] == theirs[hi - 1]) --hi;
        // first comes from the earliest differing chunk and last from the latest, so the range
        // covers every difference, with any equal bytes in between. For differences at 10..19 and
        // at 65541, the result is first 10 and last 65542.
        if (!found) diff.first = offset + lo;
        diff.last = offset + hi;
        found = true;
    }
    return diff;
}

// The chip image mapped into memory: the simulator's writes go straight to
// the image, and only the pages touched are read.
class ChipMapping {
public:
    ChipMapping() = default;
    ChipMapping(const ChipMapping&) = delete;
    ChipMapping& operator=(const ChipMapping&) = delete;
    ~ChipMapping() {
        if (data_ != nullptr) ::munmap(data_, size_);
    }
    // The image must already be exactly config size bytes. Any other size is reported as EIO
    // rather than mapped, so a short image is never read past its end. Size zero maps nothing, and
    // Bytes() then stays an empty span.
    bool Map(const std::string& path, size_t size) {
        Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
        struct stat st {};
        if (!fd || ::fstat(fd.Get(), &st) != 0 || static_cast<uint64_t>(st.st_size) != size) {
            errno = EIO;
            return false;
        }
        if (size == 0) return true;
        // MAP_SHARED makes stores into the span reach the image file without a write call. The
        // mapping outlives the descriptor, which Fd closes on return.
        void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.Get(), 0);
        if (p == MAP_FAILED) return false;
        data_ = static_cast<char*>(p);
        size_ = size;
        return true;
    }
    // Callers index this span directly, so its length is what keeps window offsets within the
    // image.
    std::span<char> Bytes() const { return {data_, size_}; }

private:
    char* data_ = nullptr;
    size_t size_ = 0;
};

// Uses pwrite at an explicit offset, looping over short writes and retrying EINTR. The
// descriptor's file position is neither used nor moved, so OpenDevice's memfd stays at offset 0
// for its reader.
bool WriteAll(int fd, const void* data, size_t size, off_t offset) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t put = ::pwrite(fd, p, size, offset);
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += put;
        size -= static_cast<size_t>(put);
        offset += put;
    }
    return true;
}

// Writes a sibling .tmp file and renames it over path, so a reader sees either all of the old
// content or all of the new. The temporary file is removed on any failure.
bool ReplaceFile(const std::string& path, std::string_view content) {
    std::string temp = path + ".tmp";
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return false;
    // No fsync: the rename keeps a reader from a half-written state, and a
    // simulated appliance need not survive a host crash.
    if (!WriteAll(fd.Get(), content.data(), content.size(), 0) || fd.Close() != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

// Write failures are ignored. Findings are plain lines that Check later hands out as problems.
// Because of O_APPEND, the line goes to the end of the file whatever offset is passed.
void AppendFinding(const std::string& root, const std::string& text) {
    std::string line = text + "\n";
    Fd fd(::open(FindingsPath(root).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (fd) WriteAll(fd.Get(), line.data(), line.size(), ::lseek(fd.Get(), 0, SEEK_END));
}

// For window 4 named "vendor" this gives "/dev/mtd4 (vendor)".
std::string Label(const Window& w) {
    return "/dev/mtd" + std::to_string(w.index) + " (" + w.name + ")";
}

// One parsed line of the fault script. ParseFault fills only the fields that its kind uses.
struct Fault {
    std::string kind;  // fail, corrupt, flashtype, buffer
    std::string op;
    // Stays -1 for flashtype and buffer faults. AddFault skips its device check for those, and
    // Count never matches them.
    int device = -1;
    long nth = 0;  // 0: every time
    long after = 0;  // counted from this many operations on
    // EIO unless the line names an errno. A fail fault sets errno to this value, and so does a
    // flashtype or buffer answer given as errno.
    int error = EIO;
    // For corrupt, the byte offset inverted on read-back; for flashtype, the word answered.
    uint32_t value = 0;  // corrupt offset or flash type word
    // Set by "buffer ok" and by "flashtype WORD". When false, KernelAnswer fails with error
    // instead of answering.
    bool answerOk = false;
};

// Accepts "mtd3" or "/dev/mtd3". "mtd", "mtd-1" and "mtd3a" are refused, as is any text with more
// after the digits.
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

// "*" gives 0, the every-time marker. A count of 0 is refused because it would mean the same
// thing.
std::optional<long> ParseNth(std::string_view text) {
    if (text == "*") return 0;
    auto value = ParseNumber(text);
    if (!value || *value == 0) return std::nullopt;
    return static_cast<long>(*value);
}

// Parses one fault line. Accepted forms: fail OP DEVICE NTH [ERRNO]; corrupt DEVICE OFFSET [NTH];
// buffer ok; flashtype WORD; and flashtype or buffer errno ERRNO. The reason for a rejected line
// goes to error when error is given.
std::optional<Fault> ParseFault(std::string_view line, std::string* error) {
    auto words = Words(line);
    auto fail = [&](const std::string& why) -> std::optional<Fault> {
        if (error) *error = why;
        return std::nullopt;
    };
    if (words.empty()) return fail("empty fault");
    Fault fault;
    // after= is taken only as the last word of a fail or corrupt line. AddFault appends it when it
    // stores a line, so a script read back carries the counter value from the moment each fault
    // was added.
    if (words.back().starts_with("after=") && (words[0] == "fail" || words[0] == "corrupt")) {
        auto after = ParseNumber(words.back().substr(6));
        if (!after) return fail("bad " + std::string(words.back()));
        fault.after = static_cast<long>(*after);
        words.pop_back();
    }
    fault.kind = std::string(words[0]);
    if (fault.kind == "fail") {
        if (words.size() < 4 || words.size() > 5) return fail("usage: fail OP DEVICE NTH [ERRNO]");
        fault.op = std::string(words[1]);
        if (std::find(std::begin(kOperations), std::end(kOperations), fault.op) ==
            std::end(kOperations)) {
            return fail("unknown operation: " + fault.op);
        }
        auto device = ParseDevice(words[2]);
        if (!device) return fail("bad device: " + std::string(words[2]));
        fault.device = *device;
        auto nth = ParseNth(words[3]);
        if (!nth) return fail("bad count (a number from 1, or *): " + std::string(words[3]));
        fault.nth = *nth;
        if (words.size() == 5) {
            auto err = ParseErrno(words[4]);
            if (!err) return fail("bad errno: " + std::string(words[4]));
            fault.error = *err;
        }
        return fault;
    }
    if (fault.kind == "corrupt") {
        if (words.size() < 3 || words.size() > 4) return fail("usage: corrupt DEVICE OFFSET [NTH]");
        auto device = ParseDevice(words[1]);
        if (!device) return fail("bad device: " + std::string(words[1]));
        fault.device = *device;
        auto offset = ParseNumber(words[2]);
        if (!offset) return fail("bad offset: " + std::string(words[2]));
        fault.value = *offset;
        // With no count, a corrupt fault keeps nth 0 and strikes every read-only open after its
        // after= mark.
        if (words.size() == 4) {
            auto nth = ParseNth(words[3]);
            if (!nth) return fail("bad count: " + std::string(words[3]));
            fault.nth = *nth;
        }
        return fault;
    }
    if (fault.kind == "flashtype" || fault.kind == "buffer") {
        if (words.size() == 3 && words[1] == "errno") {
            auto err = ParseErrno(words[2]);
            if (!err) return fail("bad errno: " + std::string(words[2]));
            fault.error = *err;
            return fault;
        }
        if (words.size() == 2 && fault.kind == "buffer" && words[1] == "ok") {
            fault.answerOk = true;
            return fault;
        }
        if (words.size() == 2 && fault.kind == "flashtype") {
            auto word = ParseNumber(words[1]);
            if (!word) return fail("bad flash type word: " + std::string(words[1]));
            fault.value = *word;
            fault.answerOk = true;
            return fault;
        }
        return fail(fault.kind == "buffer" ? "usage: buffer ok | buffer errno ERRNO"
                                           : "usage: flashtype WORD | flashtype errno ERRNO");
    }
    return fail("unknown fault kind: " + fault.kind);
}

// With nth 0, every count above after strikes. Otherwise only the single count after+nth strikes.
// For example, nth 2 with after 5 strikes only at count 7, while nth 0 with after 5 strikes at 6,
// 7 and every later count.
bool Strikes(const Fault& fault, long count) {
    return fault.nth == 0 ? count > fault.after : count == fault.after + fault.nth;
}

// One locked, loaded view of a simulated flash.
class Session {
public:
    // Takes an exclusive flock on sim/lock. lock_ owns the descriptor, so the lock lasts as long
    // as the session object, and each entry point below opens its own session, so simulator calls
    // from several processes run one at a time. The config must load; the counters, faults and
    // stamps files are optional, and bad lines in them are skipped.
    bool Open(const std::string& root) {
        root_ = root;
        lock_ = Fd(::open((StateDir(root) + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
        if (!lock_) return false;
        while (::flock(lock_.Get(), LOCK_EX) != 0) {
            if (errno != EINTR) return false;
        }
        std::string error;
        if (!LoadConfig(root, &config_, &error)) {
            errno = EIO;
            return false;
        }
        std::string text;
        if (ReadAll(StateDir(root) + "/counters", &text)) {
            for (const auto& line : Lines(text)) {
                auto words = Words(line);
                if (words.size() != 3) continue;
                auto count = ParseNumber(words[2]);
                // Counter keys are "OP DEVICE", for example "erase 3". Store writes them back in
                // the same three-word form.
                if (count) counters_[std::string(words[0]) + " " + std::string(words[1])] = *count;
            }
        }
        if (ReadAll(FaultsPath(root), &text)) {
            for (const auto& line : Lines(text)) {
                if (auto fault = ParseFault(line, nullptr)) faults_.push_back(*fault);
            }
        }
        if (ReadAll(StateDir(root) + "/stamps", &text)) {
            for (const auto& line : Lines(text)) {
                Stamp st{};
                long long seconds = 0;
                unsigned long long fileSize = 0, inode = 0;
                int index = 0;
                // Stamp lines hold index, start and size in hex, then file size, inode, seconds
                // and nanoseconds. A line without all seven fields is dropped, which only makes
                // that window compare again.
                if (std::sscanf(line.c_str(), "%d %x %x %llu %llu %lld %ld", &index, &st.start, &st.size,
                                &fileSize, &inode, &seconds, &st.nanoseconds) == 7) {
                    st.fileSize = fileSize;
                    st.inode = inode;
                    st.seconds = seconds;
                    stamps_[index] = st;
                }
            }
        }
        return true;
    }

    Config& config() { return config_; }
    const std::string& root() const { return root_; }

    // Counts one operation on a device and answers the fault that strikes it.
    const Fault* Count(const std::string& op, int device) {
        std::string key = op + " " + std::to_string(device);
        long count = ++counters_[key];
        countersChanged_ = true;
        for (const auto& fault : faults_) {
            if (fault.kind == "fail" && fault.op == op && fault.device == device &&
                Strikes(fault, count)) {
                return &fault;
            }
        }
        return nullptr;
    }

    long Counted(const std::string& op, int device) const {
        auto found = counters_.find(op + " " + std::to_string(device));
        return found == counters_.end() ? 0 : found->second;
    }

    // Counts an operation without looking for a fault. It is used for readopen and for buffer
    // reserve or release.
    long CountOnly(const std::string& op, int device) {
        countersChanged_ = true;
        return ++counters_[op + " " + std::to_string(device)];
    }

    // Every corrupt fault that strikes this read-only open.
    std::vector<uint32_t> Corruptions(int device, long readOpen) const {
        std::vector<uint32_t> offsets;
        for (const auto& fault : faults_) {
            if (fault.kind == "corrupt" && fault.device == device && Strikes(fault, readOpen)) {
                offsets.push_back(fault.value);
            }
        }
        return offsets;
    }

    // The last fault of this kind in the script wins, so a later line overrides an earlier one.
    // The fault's device is not looked at.
    const Fault* Answer(const std::string& kind) const {
        const Fault* last = nullptr;
        for (const auto& fault : faults_) {
            if (fault.kind == kind) last = &fault;
        }
        return last;
    }

    // The image is mapped once per session and only when bytes are needed, so calls that touch no
    // window leave it unmapped.
    bool LoadChip() {
        if (chipLoaded_) return true;
        if (!chip_.Map(ChipPath(root_), config_.size)) return false;
        chipLoaded_ = true;
        return true;
    }
    std::span<char> chip() { return chip_.Bytes(); }
    // The chip's bytes between two flash addresses changed.
    void ChipChanged(uint64_t from = 0, uint64_t to = UINT64_MAX);
    bool IsClean(const Window& w) const;
    void MarkClean(const Window& w);
    // Requires OnChip(w) and a loaded chip. The offset is w.start - base: with base 0xFF800000, a
    // window at 0xFF840000 begins 0x40000 into the image.
    std::string_view WindowBytes(const Window& w) const {
        return std::string_view(chip_.Bytes().data() + (w.start - config_.base), w.size);
    }

    bool Reconcile();
    bool Regenerate();

    // Writes the config on every call, but stamps and counters only when they changed, each
    // through ReplaceFile. Writing "ok = X && ok" runs X first, so one failed write does not skip
    // the writes after it.
    bool Store() {
        bool ok = true;
        chipChanged_ = false;
        ok = SaveConfig(root_, config_) && ok;
        if (stampsChanged_) {
            std::string text;
            char line[160];
            for (const auto& [index, st] : stamps_) {
                std::snprintf(line, sizeof line, "%d %x %x %llu %llu %lld %ld\n", index, st.start, st.size,
                              static_cast<unsigned long long>(st.fileSize),
                              static_cast<unsigned long long>(st.inode),
                              static_cast<long long>(st.seconds), st.nanoseconds);
                text += line;
            }
            ok = ReplaceFile(StateDir(root_) + "/stamps", text) && ok;
            stampsChanged_ = false;
        }
        if (countersChanged_) {
            std::string text;
            for (const auto& [key, count] : counters_) text += key + " " + std::to_string(count) + "\n";
            ok = ReplaceFile(StateDir(root_) + "/counters", text) && ok;
        }
        return ok;
    }

    // Marks every other on-chip, non-empty window that overlaps [from, to) as clobbered by the
    // writer's index, which Check reports. The range is half-open, so a write to 0x100..0x200
    // leaves a window starting at 0x200 alone.
    void Clobber(const Window& writer, uint64_t from, uint64_t to) {
        for (auto& other : config_.windows) {
            if (other.index == writer.index || !config_.OnChip(other) || other.size == 0) continue;
            uint64_t start = other.start;
            if (start < to && from < start + other.size) {
                other.status = "clobbered:" + std::to_string(writer.index);
            }
        }
    }

private:
    std::string root_;
    Fd lock_;
    Config config_;
    // Counts of operations per "OP DEVICE" key. They persist across sessions in sim/counters, and
    // fault counts are measured against them.
    std::map<std::string, long> counters_;
    bool countersChanged_ = false;
    std::vector<Fault> faults_;
    ChipMapping chip_;
    // Holds file chunks for CompareFile. Reconcile's copy loop also reads into it, relying on
    // CompareFile having already sized it.
    std::string buffer_;
    // Windows whose files were found equal to the chip in this session.
    std::map<int, std::pair<uint32_t, uint32_t>> seenEqual_;  // start and size then
    struct Stamp {
        uint32_t start;
        uint32_t size;
        uint64_t fileSize;
        uint64_t inode;
        int64_t seconds;
        long nanoseconds;
    };
    // Per window, the file identity seen when its file last matched the chip. IsClean compares
    // against it to skip reading unchanged files.
    std::map<int, Stamp> stamps_;
    bool stampsChanged_ = false;
    bool chipLoaded_ = false;
    bool chipChanged_ = false;
};

// Brings the chip up to date with writes made through the partition files since the last call,
// then rewrites the files so they match the chip again. The steps are: find changed files, set
// aside the old bytes where changes overlap, copy the differing bytes into the chip, then
// regenerate.
bool Session::Reconcile() {
    struct Change {
        Window* window;
        size_t fileSize;
        size_t first;
        size_t last;
        // Set when another change's address range meets this one. The chip's old bytes are then
        // kept in before, so an earlier applied change cannot alter what this one is compared
        // against.
        bool overlaps = false;  // with another change: keep the chip's bytes as they were
        std::string before;     // then the chip's bytes [first, last)
    };
    std::vector<Change> changes;
    for (auto& w : config_.windows) {
        if (!config_.OnChip(w) || IsClean(w)) continue;
        Fd fd(::open(DevicePath(root_, w.index).c_str(), O_RDONLY | O_CLOEXEC));
        // A missing file yields no change here. Regenerate later recreates it from the chip.
        if (!fd) continue;  // regenerated below
        if (!LoadChip()) return false;
        auto diff = CompareFile(fd.Get(), WindowBytes(w), &buffer_);
        if (!diff) continue;
        // A file longer than its window is reported, e.g. 0x10010 bytes in a window of size
        // 0x10000 gives "16 bytes were written beyond the end". The extra bytes are never copied
        // into the chip.
        if (diff->fileSize > w.size) {
            AppendFinding(root_, std::to_string(diff->fileSize - w.size) +
                                     " bytes were written beyond the end of " + Label(w) +
                                     " (size " + Hex(w.size) + ")");
        }
        // Every file agreed with the chip after the last call, so a
        // difference is a write through that file since then.
        if (diff->first == diff->last) {
            // A file that equals the chip and has the right length is remembered, so Regenerate
            // does not compare it again. A shorter file that matches as far as it goes is not
            // remembered, so Regenerate restores its tail.
            if (diff->fileSize == w.size) seenEqual_[w.index] = {w.start, w.size};
            continue;
        }
        changes.push_back(Change{&w, diff->fileSize, diff->first, diff->last, false, {}});
    }
    // Each file is applied against the chip as it was: only where two
    // changes overlap must the old bytes be kept aside.
    for (auto& change : changes) {
        // Converts to absolute flash addresses, so windows that share chip bytes are compared on
        // one scale.
        uint64_t from = uint64_t{change.window->start} + change.first;
        uint64_t to = uint64_t{change.window->start} + change.last;
        for (const auto& other : changes) {
            if (&other == &change) continue;
            uint64_t otherFrom = uint64_t{other.window->start} + other.first;
            uint64_t otherTo = uint64_t{other.window->start} + other.last;
            if (from < otherTo && otherFrom < to) change.overlaps = true;
        }
        if (change.overlaps) {
            change.before.assign(WindowBytes(*change.window).substr(change.first, change.last - change.first));
        }
    }
    for (auto& change : changes) {
        Window& w = *change.window;
        // The write to a locked window is dropped. Because the chip is unchanged, Regenerate then
        // rewrites that file back to the chip's bytes.
        if (w.locked) {
            AppendFinding(root_, "write to locked partition " + Label(w) + " at offset " +
                                     Hex(static_cast<uint32_t>(change.first)) + " was ignored");
            continue;
        }
        char* at = chip().data() + (w.start - config_.base) + change.first;
        // A byte is copied only where the file differs from the chip as it was before any change.
        // Say windows A and B share byte X and only A's file changed X. B's file still shows the
        // old X, which equals B's before, so B cannot undo A's write.
        const char* before = change.overlaps ? change.before.data() : at;
        Fd fd(::open(DevicePath(root_, w.index).c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) return false;
        for (size_t done = 0, length = change.last - change.first; done < length;) {
            // Reads only [first, last) of the file. last never exceeds the file's length, so a
            // zero-byte read means the file shrank mid-call and is treated as a failure.
            ssize_t got = ::pread(fd.Get(), buffer_.data(), std::min(buffer_.size(), length - done),
                                  static_cast<off_t>(change.first + done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            for (size_t i = 0; i < static_cast<size_t>(got); ++i) {
                if (buffer_[i] != before[done + i]) at[done + i] = buffer_[i];
            }
            done += static_cast<size_t>(got);
        }
        // Marking the range changed drops the stamps of every window that meets it. Regenerate
        // then rewrites the files of overlapping windows, so they show the new bytes too.
        ChipChanged(uint64_t{w.start} + change.first, uint64_t{w.start} + change.last);
        Clobber(w, uint64_t{w.start} + change.first, uint64_t{w.start} + change.last);
        w.status = "ok";
        // A file shorter than its window sets the data length to the file's length. Otherwise the
        // length grows to the last changed byte, and a larger earlier value is kept: with 0x3000
        // recorded and a change ending at 0x2000 in a full-size file, it stays 0x3000.
        w.dataLength = change.fileSize < w.size ? static_cast<uint32_t>(change.fileSize)
                                                : std::max(w.dataLength, static_cast<uint32_t>(change.last));
    }
    return Regenerate();
}

// Rewrites every partition file that does not show its window of the chip,
// and remembers the files known to agree.
bool Session::Regenerate() {
    // Sets ok to false when a file cannot be written, and moves on to the next window so the
    // others are still rewritten.
    bool ok = true;
    for (const auto& w : config_.windows) {
        if (!config_.OnChip(w)) continue;
        if (IsClean(w)) continue;
        if (!LoadChip()) return false;
        std::string path = DevicePath(root_, w.index);
        std::string_view want = WindowBytes(w);
        auto seen = seenEqual_.find(w.index);
        // Skips the comparison only when Reconcile saw the file equal under the same start and
        // size. After a setgeometry, the file is checked again.
        bool same = seen != seenEqual_.end() && seen->second == std::pair{w.start, w.size};
        if (!same) {
            Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
            auto diff = in ? CompareFile(in.Get(), want, &buffer_) : std::nullopt;
            // Equal means the same length and no differing byte. A file that could not be opened
            // or read counts as unequal and is rewritten.
            same = diff && diff->fileSize == want.size() && diff->first == diff->last;
        }
        if (!same) {
            // The file is rewritten in place, not replaced, so it keeps its inode, and descriptors
            // already open on it see the chip's bytes. ftruncate then cuts any longer tail.
            Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
            if (!fd || !WriteAll(fd.Get(), want.data(), want.size(), 0) ||
                ::ftruncate(fd.Get(), static_cast<off_t>(want.size())) != 0) {
                ok = false;
                continue;
            }
        }
        // Stamped whether rewritten or found equal, so the next call can skip this file while it
        // stays untouched.
        MarkClean(w);
    }
    seenEqual_.clear();
    return ok;
}

// A partition file whose size, inode and modification time are those seen
// when it last agreed with the chip has not been written since. The time
// is trusted only when it is older than the clock tick of that moment: a
// write within the same tick could leave it unchanged.
bool Session::IsClean(const Window& w) const {
    // No stamp, or a file that cannot be stat'ed, counts as not clean. That forces a full
    // comparison rather than a guess.
    auto stamp = stamps_.find(w.index);
    if (stamp == stamps_.end()) return false;
    struct stat st {};
    if (::stat(DevicePath(root_, w.index).c_str(), &st) != 0) return false;
    const Stamp& s = stamp->second;
    return s.start == w.start && s.size == w.size && s.fileSize == static_cast<uint64_t>(st.st_size) &&
           s.inode == st.st_ino && s.seconds == st.st_mtim.tv_sec && s.nanoseconds == st.st_mtim.tv_nsec;
}

// The stamp is kept only when the file's mtime is strictly before the coarse clock's current time.
// With mtime 100.5 s and now 100.5 s, the stamp is erased and the next call compares; with now
// 100.6 s, it is stored. A failed stat or clock read also erases it.
void Session::MarkClean(const Window& w) {
    stampsChanged_ = true;
    struct stat st {};
    struct timespec now {};
    if (::stat(DevicePath(root_, w.index).c_str(), &st) != 0 ||
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0 ||
        !(st.st_mtim.tv_sec < now.tv_sec ||
          (st.st_mtim.tv_sec == now.tv_sec && st.st_mtim.tv_nsec < now.tv_nsec))) {
        stamps_.erase(w.index);
        return;
    }
    stamps_[w.index] = Stamp{w.start, w.size, static_cast<uint64_t>(st.st_size),
                             static_cast<uint64_t>(st.st_ino), st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// With no arguments, the whole chip counts as changed. Every window meeting [from, to) loses its
// stamp and its seen-equal entry, so Regenerate compares and rewrites its file. Windows off the
// chip are included, which costs only a stamp.
void Session::ChipChanged(uint64_t from, uint64_t to) {
    chipChanged_ = true;
    for (const auto& w : config_.windows) {
        if (w.start < to && from < uint64_t{w.start} + w.size) {
            stamps_.erase(w.index);
            seenEqual_.erase(w.index);
        }
    }
    stampsChanged_ = true;
}

// True when request matches either the host's code or the board's code for the same operation.
bool IsRequest(unsigned long request, unsigned long host, unsigned long board) {
    return request == host || request == board;
}

// Returns names that appear in kOperations, so the counters and fail faults use the same keys.
// nullptr becomes ENOTTY in Request.
const char* OperationOf(unsigned long request) {
    if (IsRequest(request, MEMGETINFO, kPpcGetInfo)) return "getinfo";
    if (IsRequest(request, MEMERASE, kPpcErase)) return "erase";
    if (IsRequest(request, MEMLOCK, kPpcLock)) return "lock";
    if (IsRequest(request, MEMUNLOCK, kPpcUnlock)) return "unlock";
    if (request == MTD_SET_PARTITION_GEOMETRY) return "setgeometry";
    if (request == MTD_MODIFY_FIS_ENTRY) return "modifyentry";
    if (request == MTD_MSYS_FORMAT) return "msysformat";
    if (request == MTD_MSYS_PARTITION) return "msyspartition";
    if (request == MTD_MSYS_PART_REPORT) return "msysreport";
    return nullptr;
}

// Case-insensitive, over at most FIS_NAME_SIZE bytes, and stops at the first NUL of either name.
bool NameMatches(const unsigned char* raw, const char* name) {
    return strncasecmp(reinterpret_cast<const char*>(raw), name, FIS_NAME_SIZE) == 0;
}

// Sets errno and returns -1, the convention for a failed ioctl.
int Fail(int error) {
    errno = error;
    return -1;
}

// Carries out one decoded request on window w. Locking and fault counting are done by Request.
// Results are copied into arg, and a failure comes back as -1 with errno set.
int HandleRequest(Session& s, Window& w, const std::string& op, void* arg) {
    Config& c = s.config();
    // msysformat passes its unit count in the pointer value itself, so a null arg is allowed only
    // there.
    if (arg == nullptr && op != "msysformat") return Fail(EFAULT);
    // Only these operations touch chip bytes, so only they map the image.
    if ((op == "erase" || op == "modifyentry" || op == "msysformat") && !s.LoadChip()) return -1;
    if (op == "getinfo") {
        mtd_info_user info{};
        info.type = c.kind == Kind::Nor ? MTD_NORFLASH : MTD_NANDFLASH;
        info.flags = MTD_CAP_NORFLASH;
        info.size = w.size;
        info.erasesize = c.eraseSize;
        // A write size of 1 tells the caller that any byte may be written on its own, which
        // matches how file writes reach the chip through Reconcile.
        info.writesize = 1;
        std::memcpy(arg, &info, sizeof info);
        return 0;
    }
    if (op == "erase" || op == "lock" || op == "unlock") {
        erase_info_user region{};
        std::memcpy(&region, arg, sizeof region);
        // The end is computed in 64 bits, so start + length cannot wrap. With erase size 0x10000,
        // start 0x10000 and length 0x20000 in a window of 0x40000 passes, while start 0x8000 fails
        // with EINVAL.
        uint64_t end = uint64_t{region.start} + region.length;
        if (end > w.size || region.length == 0 || c.eraseSize == 0 ||
            region.start % c.eraseSize != 0 || region.length % c.eraseSize != 0) {
            return Fail(EINVAL);
        }
        if (op == "lock" || op == "unlock") {
            // Lock and unlock only set the flag and never touch the chip, so they work even on a
            // window off the chip.
            w.locked = op == "lock";
            return 0;
        }
        if (!c.OnChip(w)) return Fail(EINVAL);
        if (w.locked) {
            AppendFinding(s.root(), "erase of locked partition " + Label(w) + " refused");
            return Fail(EROFS);
        }
        size_t offset = w.start - c.base + region.start;
        // Erase fills the range with 0xFF, the erased state that Check and CheckEntryData test
        // for.
        std::fill_n(s.chip().begin() + static_cast<std::ptrdiff_t>(offset), region.length, '\xFF');
        s.ChipChanged(uint64_t{w.start} + region.start, uint64_t{w.start} + end);
        s.Clobber(w, uint64_t{w.start} + region.start, uint64_t{w.start} + end);
        w.status = "ok";
        // After an erase the window holds no data. Reconcile raises the length again as later file
        // writes arrive.
        w.dataLength = 0;
        return 0;
    }
    if (op == "setgeometry") {
        MTD_GEOMETRY geometry{};
        std::memcpy(&geometry, arg, sizeof geometry);
        // Any change of start or size marks the window "moved", which Check reports on NOR boards
        // until the window is written. The new range is not checked here; Check reports a window
        // that lies off the chip.
        if (geometry.ulFlashBase != w.start || geometry.ulSize != w.size) w.status = "moved";
        w.start = geometry.ulFlashBase;
        w.size = geometry.ulSize;
        return 0;
    }
    if (op == "modifyentry") {
        FIS_ENTRY_UPDATE update{};
        std::memcpy(&update, arg, sizeof update);
        char name[FIS_NAME_SIZE + 1] = {};
        std::memcpy(name, update.szName, FIS_NAME_SIZE);
        if (!c.OnChip(w)) return Fail(EINVAL);
        size_t offset = w.start - c.base;
        // Walks the directory in FIS_ENTRY_SIZE slots within the window. It stops at a slot whose
        // first byte is 0xFF, the end mark that Check also uses.
        for (size_t at = 0; at + FIS_ENTRY_SIZE <= w.size; at += FIS_ENTRY_SIZE) {
            auto* raw = reinterpret_cast<unsigned char*>(s.chip().data() + offset + at);
            if (raw[0] == 0xFF) break;
            if (!NameMatches(raw, name)) continue;
            // Flash base, size and data length are stored big-endian at offsets 16, 24 and 32.
            // Offset 20 is left as it is, and only the first entry with a matching name is
            // updated.
            PutBE32(raw + 16, update.ulFlashBase);
            PutBE32(raw + 24, update.ulSize);
            PutBE32(raw + 32, update.ulDataLength);
            // Only the entry's bytes are marked changed, so just the windows covering it get their
            // files rewritten.
            s.ChipChanged(uint64_t{w.start} + at, uint64_t{w.start} + at + FIS_ENTRY_SIZE);
            return 0;
        }
        return Fail(ENOENT);
    }
    // The unit-based operations that follow exist only on MSys boards. On a NOR board they fail
    // with ENOTTY.
    if (c.kind != Kind::MSys) return Fail(ENOTTY);
    const uint64_t units = c.size / MSYS_UNIT_SIZE;
    if (op == "msysformat") {
        // The count must lie in 1..units. It is only checked; the format always spans the whole
        // chip.
        auto count = reinterpret_cast<uintptr_t>(arg);
        if (count == 0 || count > units) return Fail(EINVAL);
        // The whole chip is erased, and every window collapses to size 0 at the chip's base.
        std::fill(s.chip().begin(), s.chip().end(), '\xFF');
        s.ChipChanged();
        for (auto& window : c.windows) {
            window.start = c.base;
            window.size = 0;
            window.dataLength = 0;
            window.status = "ok";
        }
        return 0;
    }
    // Sums the plan's units in 64 bits and refuses a plan that exceeds the chip. Windows are then
    // laid out back to back from the base in index order; a plan of 16 then 64 units puts mtd0 at
    // base and mtd1 16 units later. Missing windows are created with the name "mtdN", and chip
    // bytes are left as they were.
    if (op == "msyspartition") {
        MSYS_PART_PLAN plan{};
        std::memcpy(&plan, arg, sizeof plan);
        uint64_t total = 0;
        for (uint32_t count : plan.ulUnits) total += count;
        if (total > units) return Fail(ENOSPC);
        uint64_t at = c.base;
        for (int i = 0; i < MSYS_PARTITIONS; ++i) {
            Window* part = c.Find(i);
            if (part == nullptr) {
                c.windows.push_back(Window{.index = i, .name = "mtd" + std::to_string(i)});
                part = &c.windows.back();
            }
            part->start = static_cast<uint32_t>(at);
            part->size = plan.ulUnits[i] * MSYS_UNIT_SIZE;
            part->dataLength = 0;
            part->status = "ok";
            at += part->size;
        }
        // Sorted by index, the order LoadConfig produces and that Store and Check expect.
        std::sort(c.windows.begin(), c.windows.end(),
                  [](const Window& a, const Window& b) { return a.index < b.index; });
        return 0;
    }
    // Windows the board lacks leave their report slots at zero.
    MSYS_PART_REPORT report{};
    for (int i = 0; i < MSYS_PARTITIONS; ++i) {
        if (const Window* part = c.Find(i)) {
            report.part[i].ulSize = part->size;
            report.part[i].ulDataLength = part->dataLength;
        }
    }
    std::memcpy(arg, &report, sizeof report);
    return 0;
}

}  // namespace

// Reads four bytes as big-endian; 12 34 56 78 gives 0x12345678. PutBE32 is its inverse.
uint32_t GetBE32(const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void PutBE32(unsigned char* p, uint32_t value) {
    p[0] = static_cast<unsigned char>(value >> 24);
    p[1] = static_cast<unsigned char>(value >> 16);
    p[2] = static_cast<unsigned char>(value >> 8);
    p[3] = static_cast<unsigned char>(value);
}

// Linear search by device index; returns nullptr when the board has no such device.
Window* Config::Find(int index) {
    for (auto& w : windows) {
        if (w.index == index) return &w;
    }
    return nullptr;
}

// The const overload reuses the search through const_cast. The non-const version changes nothing.
const Window* Config::Find(int index) const { return const_cast<Config*>(this)->Find(index); }

// The sum is taken in 64 bits. With base 0xFF800000 and size 0x800000, a window at 0xFFFF0000 of
// size 0x10000 ends exactly at base + size and counts as on the chip; in 32 bits that end would
// wrap to 0.
bool Config::OnChip(const Window& w) const {
    return w.start >= base && uint64_t{w.start} + w.size <= uint64_t{base} + size;
}

// All simulator state lives under root/sim, while partition files live under root/dev.
std::string StateDir(const std::string& root) { return root + "/sim"; }
std::string ConfigPath(const std::string& root) { return StateDir(root) + "/flash.conf"; }
std::string ChipPath(const std::string& root) { return StateDir(root) + "/chip.img"; }
std::string FaultsPath(const std::string& root) { return StateDir(root) + "/faults"; }
std::string FindingsPath(const std::string& root) { return StateDir(root) + "/findings"; }
std::string DevicePath(const std::string& root, int index) {
    return root + "/dev/mtd" + std::to_string(index);
}

// Parses the config into a local Config and stores it into config only when every line was
// accepted. On failure, *config is untouched and error names the first bad line.
bool LoadConfig(const std::string& root, Config* config, std::string* error) {
    std::string text;
    if (!ReadAll(ConfigPath(root), &text)) {
        if (error) *error = "no simulated flash in " + root + " (" + std::strerror(errno) + ")";
        return false;
    }
    Config c;
    c.windows.clear();
    auto bad = [&](const std::string& line) {
        if (error) *error = ConfigPath(root) + ": bad line: " + line;
        return false;
    };
    for (const auto& line : Lines(text)) {
        auto words = Words(line);
        // Safe because Lines keeps only lines with at least one word.
        std::string_view key = words[0];
        if (key == "window") {
            // A window line is: window INDEX START SIZE locked|unlocked DATALENGTH STATUS NAME.
            // The status is one word, and the name is the rest of the line.
            if (words.size() < 8) return bad(line);
            Window w;
            auto index = ParseNumber(words[1]);
            auto start = ParseNumber(words[2]);
            auto size = ParseNumber(words[3]);
            auto length = ParseNumber(words[5]);
            // Indices above 255 are refused, and so is any field that does not parse.
            if (!index || *index > 255 || !start || !size || !length ||
                (words[4] != "locked" && words[4] != "unlocked")) {
                return bad(line);
            }
            w.index = static_cast<int>(*index);
            w.start = *start;
            w.size = *size;
            w.locked = words[4] == "locked";
            w.dataLength = *length;
            w.status = std::string(words[6]);
            // The name is taken from the eighth word to the end of the line, so it may contain
            // spaces. "window 7 0xFFFF0000 0x10000 locked 0x100 ok FIS Directory" gives "FIS
            // Directory". This works because the word views point into line.
            size_t nameAt = static_cast<size_t>(words[7].data() - line.data());
            w.name = line.substr(nameAt);
            // A repeated index is refused, so Find always sees at most one window per device.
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
            // "none" gives -1, which turns off the FIS checks. A value that does not parse becomes
            // 0.
            c.fisDevice = value == "none" ? -1 : static_cast<int>(ParseNumber(value).value_or(0));
        } else if (key == "flashtype") {
            c.flashType = value;
        } else if (key == "buffer") {
            c.buffer = value;
        } else {
            return bad(line);
        }
    }
    // Refused so that every chip address fits the 32-bit fields used for window starts and FIS
    // entries.
    if (uint64_t{c.base} + c.size > (uint64_t{1} << 32)) return bad("base + size beyond 4 GiB");
    std::sort(c.windows.begin(), c.windows.end(),
              [](const Window& a, const Window& b) { return a.index < b.index; });
    *config = std::move(c);
    return true;
}

// Writes the format that LoadConfig reads, with the name last because it may contain spaces. Lines
// starting with '#' are dropped again by Lines.
bool SaveConfig(const std::string& root, const Config& c) {
    std::string text =
        "# Simulated flash of a velq appliance; format in docs/simulated-flash.md.\n"
        "# window DEVICE START SIZE locked|unlocked DATALENGTH STATUS NAME\n";
    text += "board " + c.board + "\n";
    text += std::string("kind ") + (c.kind == Kind::Nor ? "nor" : "msys") + "\n";
    text += "base " + Hex(c.base) + "\nsize " + Hex(c.size) + "\nerasesize " + Hex(c.eraseSize) + "\n";
    text += "fisdevice " + (c.fisDevice < 0 ? std::string("none") : std::to_string(c.fisDevice)) + "\n";
    text += "flashtype " + c.flashType + "\nbuffer " + c.buffer + "\n";
    for (const auto& w : c.windows) {
        text += "window " + std::to_string(w.index) + " " + Hex(w.start) + " " + Hex(w.size) +
                (w.locked ? " locked " : " unlocked ") + Hex(w.dataLength) + " " + w.status + " " +
                w.name + "\n";
    }
    return ReplaceFile(ConfigPath(root), text);
}

// Maps a path to a simulated device by its last "/dev/mtd" component, with the root taken as
// everything before it. "/tmp/sim/dev/mtd3" gives root "/tmp/sim" and index 3, while
// "/tmp/sim/dev/mtd3/x" fails in ParseDevice. The root must hold a flash config, and an existing
// file that is not a regular file is refused, so real character devices never reach the simulator.
std::optional<DeviceRef> Identify(std::string_view hostPath) {
    std::string path = NormalisePath(hostPath);
    size_t dev = path.rfind("/dev/mtd");
    if (dev == std::string::npos) return std::nullopt;
    auto index = ParseDevice(std::string_view(path).substr(dev + 5));
    if (!index) return std::nullopt;
    std::string root = path.substr(0, dev);
    if (root.empty()) return std::nullopt;  // the host's own /dev
    struct stat st {};
    if (::stat(ConfigPath(root).c_str(), &st) != 0) return std::nullopt;
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return std::nullopt;
    return DeviceRef{root, *index};
}

// Sets up a fresh simulated flash. It creates the directories, tolerating ones that already exist,
// and removes the configured partition files, findings, counters and stamps. It then writes an
// all-0xFF chip, the config and an empty fault script, and lets Regenerate create the partition
// files. Store is not called, so no stamps are kept and the first later call compares every file.
bool Create(const std::string& root, const Config& config, std::string* error) {
    auto failed = [&](const std::string& what) {
        if (error) *error = what + ": " + std::strerror(errno);
        return false;
    };
    for (const std::string& dir : {root, StateDir(root), root + "/dev"}) {
        if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return failed("mkdir " + dir);
    }
    for (const auto& w : config.windows) ::unlink(DevicePath(root, w.index).c_str());
    ::unlink(FindingsPath(root).c_str());
    ::unlink((StateDir(root) + "/counters").c_str());
    ::unlink((StateDir(root) + "/stamps").c_str());
    if (!ReplaceFile(ChipPath(root), std::string(config.size, '\xFF'))) return failed("chip image");
    if (!SaveConfig(root, config)) return failed("flash state");
    if (!ReplaceFile(FaultsPath(root),
                     "# Fault script of the simulated flash (docs/simulated-flash.md).\n")) {
        return failed("fault script");
    }
    Session s;
    if (!s.Open(root) || !s.Regenerate()) return failed("partition files");
    return true;
}

// Reconciling first makes pending writes through the partition files reach the chip before the new
// bytes go on top. The range check is done in 64 bits, so address + size cannot wrap.
bool WriteChip(const std::string& root, uint32_t address, std::string_view bytes,
               std::string* error) {
    Session s;
    if (!s.Open(root) || !s.Reconcile() || !s.LoadChip()) {
        if (error) *error = std::string("cannot load the simulated flash: ") + std::strerror(errno);
        return false;
    }
    const Config& c = s.config();
    if (address < c.base || uint64_t{address} + bytes.size() > uint64_t{c.base} + c.size) {
        if (error) *error = "range outside the chip";
        return false;
    }
    // The copy goes straight into the mapped image. ChipChanged then drops the stamps of every
    // window over the range, so Regenerate rewrites their files.
    std::copy(bytes.begin(), bytes.end(), s.chip().begin() + (address - c.base));
    s.ChipChanged(address, uint64_t{address} + bytes.size());
    if (!s.Regenerate() || !s.Store()) {
        if (error) *error = std::string("cannot store the simulated flash: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// Syncs and stores before reading, so the result reflects every file write made so far. A range
// outside the chip gives false, with out unchanged.
bool ReadChip(const std::string& root, uint32_t address, uint32_t length, std::string* out) {
    Session s;
    if (!s.Open(root) || !s.Reconcile() || !s.Store() || !s.LoadChip()) return false;
    const Config& c = s.config();
    if (address < c.base || uint64_t{address} + length > uint64_t{c.base} + c.size) return false;
    *out = std::string(s.chip().data() + (address - c.base), length);
    return true;
}

// The same reconcile and store as the device calls, with no operation counted. An error's text
// uses errno from the step that failed.
bool Sync(const std::string& root, std::string* error) {
    Session s;
    if (!s.Open(root) || !s.Reconcile() || !s.Store()) {
        if (error) *error = std::string("cannot sync the simulated flash: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// Opens a partition file the way a device open would. The open is counted, and a fail fault
// strikes before any reconcile. Read-only opens also count readopen for corrupt faults. Without
// corruption, the caller gets the partition file itself.
int OpenDevice(const DeviceRef& device, const std::string& hostPath, int flags, mode_t mode) {
    Session s;
    if (!s.Open(device.root)) return -1;
    if (s.config().Find(device.index) == nullptr) {
        // Storing here keeps the config and counters written consistently even though the open
        // fails.
        s.Store();
        return Fail(ENODEV);
    }
    if (const Fault* fault = s.Count("open", device.index)) {
        s.Store();
        return Fail(fault->error);
    }
    if (!s.Reconcile()) return -1;
    std::vector<uint32_t> corrupt;
    if ((flags & O_ACCMODE) == O_RDONLY) {
        corrupt = s.Corruptions(device.index, s.CountOnly("readopen", device.index));
    }
    if (!s.Store()) return -1;
    // A device cannot be truncated; dd and the program rely on that.
    flags &= ~O_TRUNC;
    if (corrupt.empty()) return ::open(hostPath.c_str(), flags | O_CLOEXEC, mode);

    // The read-back of this open sees each struck byte inverted (two faults
    // on the same byte cancel, as two flipped bits would).
    std::string content;
    // The corruption is applied to a copy only. Neither the partition file nor the chip changes,
    // and later opens without a striking fault read the true bytes. Offsets past the file's end
    // are skipped.
    if (!ReadAll(hostPath, &content)) return -1;
    for (uint32_t offset : corrupt) {
        if (offset < content.size()) content[offset] = static_cast<char>(~content[offset]);
    }
    Fd copy(::memfd_create("velq-sim-readback", MFD_CLOEXEC));
    if (!copy || !WriteAll(copy.Get(), content.data(), content.size(), 0)) return -1;
    // WriteAll uses pwrite, so the memfd's offset is still 0 and the caller reads from the start.
    return copy.Release();
}

// Runs one ioctl on a simulated device. It decodes the request, counts it against fail faults,
// syncs file writes into the chip, handles it, rewrites the files and stores the state. Unknown
// requests fail with ENOTTY before anything is locked or counted.
int Request(const DeviceRef& device, unsigned long request, void* arg) {
    const char* op = OperationOf(request);
    if (op == nullptr) return Fail(ENOTTY);
    Session s;
    if (!s.Open(device.root)) return -1;
    Window* w = s.config().Find(device.index);
    if (w == nullptr) return Fail(ENODEV);
    if (const Fault* fault = s.Count(op, device.index)) {
        // The error is copied before Store, so the returned errno does not depend on what Store
        // does to errno.
        int error = fault->error;
        s.Store();
        return Fail(error);
    }
    if (!s.Reconcile()) return -1;
    int result = HandleRequest(s, *w, op, arg);
    // errno from the handler is kept across Regenerate and Store. A failure in those turns the
    // whole call into EIO.
    int error = errno;
    if (!s.Regenerate() || !s.Store()) return Fail(EIO);
    errno = error;
    return result;
}

namespace {
// Answers a flashtype or buffer query from the config's answer string. The last matching fault in
// the script overrides it. Without a simulation root or flash config, the answer is ENOSYS. An
// answer of the form "errno:N" fails with that error: "errno:EBUSY" gives EBUSY, and an unparsable
// N gives EIO.
int KernelAnswer(const std::string& kind, uint32_t* word) {
    std::string root = Root();
    if (root.empty()) return Fail(ENOSYS);
    struct stat st {};
    if (::stat(ConfigPath(root).c_str(), &st) != 0) return Fail(ENOSYS);
    Session s;
    if (!s.Open(root)) return Fail(ENOSYS);
    std::string answer = kind == "flashtype" ? s.config().flashType : s.config().buffer;
    // Buffer queries count reserve and release separately under device 0, so tests can check how
    // often each happened.
    if (kind == "buffer") s.CountOnly(word != nullptr && *word ? "buffer-reserve" : "buffer-release", 0);
    if (const Fault* fault = s.Answer(kind)) {
        answer = !fault->answerOk ? "errno:" + std::to_string(fault->error)
                 : kind == "buffer" ? "ok"
                                    : Hex(fault->value);
    }
    s.Store();
    if (answer.starts_with("errno:")) return Fail(ParseErrno(answer.substr(6)).value_or(EIO));
    if (kind == "flashtype") {
        // A flashtype answer must parse as a number. ParseNumber accepts hex, so "0x1" yields 1.
        auto value = ParseNumber(answer);
        if (!value) return Fail(EIO);
        *word = *value;
    } else if (answer != "ok") {
        // Any buffer answer other than "ok" or "errno:..." is treated as EIO.
        return Fail(EIO);
    }
    return 0;
}
}  // namespace

int FlashType(uint32_t* word) {
    // A null word fails before any session is opened, so no counter moves.
    if (word == nullptr) return Fail(EFAULT);
    return KernelAnswer("flashtype", word);
}

int DriverBuffer(int reserve) {
    // Any non-zero reserve is counted as buffer-reserve, and zero as buffer-release.
    uint32_t flag = reserve != 0;
    return KernelAnswer("buffer", &flag);
}

// Counts one dd operation per listed device. Every device is counted even after a fault strikes,
// and the first striking fault's error is returned. The reconcile runs only when no fault struck,
// while the counters are stored either way.
int CountDd(const std::string& root, const std::vector<int>& devices) {
    Session s;
    if (!s.Open(root)) return -1;
    int error = 0;
    for (int device : devices) {
        if (const Fault* fault = s.Count("dd", device); fault != nullptr && error == 0) {
            error = fault->error;
        }
    }
    if (error == 0 && !s.Reconcile()) error = EIO;
    s.Store();
    return error == 0 ? 0 : Fail(error);
}

// Checks a line's syntax without touching any simulator state. Check uses it to report bad lines
// in the fault script.
bool ParseFaultLine(std::string_view line, std::string* error) {
    return ParseFault(line, error).has_value();
}

// Adds one fault line to the script. The line is parsed first, so a bad line changes nothing. The
// session's lock keeps the append from interleaving with a simulator call that is reading the
// script.
bool AddFault(const std::string& root, std::string_view line, std::string* error) {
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
            *error = "the board has no /dev/mtd" + std::to_string(fault->device) + " (its devices: /dev/mtd0 to /dev/mtd" +
                     std::to_string(s.config().windows.empty() ? 0 : s.config().windows.back().index) + ")";
        }
        return false;
    }
    std::string text;
    ReadAll(FaultsPath(root), &text);
    // A script whose last line lacks a newline gets one, so the new line is not joined onto it.
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += std::string(line);
    // The n-th operation is counted from now on.
    if ((fault->kind == "fail" || fault->kind == "corrupt") && !line.ends_with("after=") &&
        line.find(" after=") == std::string_view::npos) {
        // The stored line counts from the current total of the fault's operation, or of readopen
        // for corrupt. If three erases on mtd2 are done, "fail erase mtd2 1" is stored with
        // after=3 and strikes the next erase, count 4.
        text += " after=" + std::to_string(s.Counted(fault->kind == "fail" ? fault->op : "readopen",
                                                      fault->device));
    }
    text += "\n";
    if (!ReplaceFile(FaultsPath(root), text)) {
        if (error) *error = std::string("cannot write the fault script: ") + std::strerror(errno);
        return false;
    }
    return true;
}

namespace {
// What the boot loader loads is the entry's data length of bytes from its
// flash base. An entry that claims data over nothing but erased bytes, or
// whose length stops short of bytes written after it, describes an image
// the flash does not hold. The directory's length counts its entries and
// the boot loader's settings are a block of their own, so only the second
// rule spares them.
void CheckEntryData(const std::string& name, const Window& w, std::string_view bytes, uint32_t length,
                    std::vector<std::string>* problems) {
    // Any byte other than 0xFF counts as written.
    auto written = [](char byte) { return byte != '\xFF'; };
    // The claimed range is clipped to the window, so a length past the window's end checks only
    // what the window holds.
    std::string_view claimed = bytes.substr(0, std::min<size_t>(length, bytes.size()));
    if (!claimed.empty() && std::none_of(claimed.begin(), claimed.end(), written)) {
        problems->push_back("FIS entry [" + name + "] claims data length " + Hex(length) + " but " +
                            Label(w) + " is erased there");
        return;
    }
    if (strcasecmp(name.c_str(), FIS_DIRECTORY_NAME) == 0 ||
        strcasecmp(name.c_str(), FIS_REDBOOT_CONFIG_NAME) == 0) {
        return;
    }
    // Searches backwards for the last written byte. A fully erased window makes no claim that can
    // fall short.
    auto last = std::find_if(bytes.rbegin(), bytes.rend(), written);
    if (last == bytes.rend()) return;
    // Converts the reverse iterator to a forward offset. With last written byte 0x180 and data
    // length 0x100, the entry is reported as ending too early.
    size_t lastWritten = static_cast<size_t>(bytes.rend() - last) - 1;
    if (lastWritten >= length) {
        problems->push_back("FIS entry [" + name + "]: data length " + Hex(length) +
                            " ends before the byte written at offset " +
                            Hex(static_cast<uint32_t>(lastWritten)) + " of " + Label(w));
    }
}
}  // namespace

// Reconciles and stores first, so every check looks at the chip and state as the appliance would
// see them now. The findings already recorded come first, then bad fault lines, window placement,
// overlaps and, on NOR boards, the FIS directory.
std::vector<std::string> Check(const std::string& root) {
    std::vector<std::string> problems;
    Session s;
    if (!s.Open(root) || !s.Reconcile() || !s.Store() || !s.LoadChip()) {
        problems.push_back("the simulated flash cannot be read: " + std::string(std::strerror(errno)));
        return problems;
    }
    std::string findings;
    if (ReadAll(FindingsPath(root), &findings)) {
        for (const auto& line : Lines(findings)) problems.push_back(line);
    }
    std::string faults;
    if (ReadAll(FaultsPath(root), &faults)) {
        for (const auto& line : Lines(faults)) {
            std::string why;
            if (!ParseFaultLine(line, &why)) problems.push_back("fault script: " + why + ": " + line);
        }
    }
    const Config& c = s.config();
    for (const auto& w : c.windows) {
        if (!c.OnChip(w)) {
            problems.push_back(Label(w) + " at " + Hex(w.start) + " size " + Hex(w.size) +
                               " lies outside the chip " + Hex(c.base) + " size " + Hex(c.size));
            continue;
        }
        // Alignment is measured from the chip's base, so a base that is not itself aligned does
        // not, on its own, count against windows.
        if (c.eraseSize != 0 && ((w.start - c.base) % c.eraseSize != 0 || w.size % c.eraseSize != 0)) {
            problems.push_back(Label(w) + " is not aligned to the erase block " + Hex(c.eraseSize));
        }
        if (w.status.starts_with("clobbered:")) {
            problems.push_back(Label(w) + " was overwritten through the overlapping /dev/mtd" +
                               w.status.substr(10));
        } else if (w.status == "moved" && c.kind == Kind::Nor) {
            problems.push_back(Label(w) + " was moved or resized and not written since");
        }
    }
    // Each pair is checked once. Zero-size windows, such as those after msysformat, are skipped,
    // and the reported range is inclusive, so it ends at to - 1.
    for (size_t i = 0; i < c.windows.size(); ++i) {
        for (size_t j = i + 1; j < c.windows.size(); ++j) {
            const Window& a = c.windows[i];
            const Window& b = c.windows[j];
            if (a.size == 0 || b.size == 0) continue;
            uint64_t from = std::max<uint64_t>(a.start, b.start);
            uint64_t to = std::min<uint64_t>(uint64_t{a.start} + a.size, uint64_t{b.start} + b.size);
            if (from < to) {
                problems.push_back(Label(a) + " and " + Label(b) + " overlap from " +
                                   Hex(static_cast<uint32_t>(from)) + " to " +
                                   Hex(static_cast<uint32_t>(to - 1)));
            }
        }
    }
    // FIS checks apply only to NOR boards with a directory device. MSys layouts use fisDevice -1.
    if (c.kind != Kind::Nor || c.fisDevice < 0) return problems;
    const Window* dir = c.Find(c.fisDevice);
    if (dir == nullptr || !c.OnChip(*dir)) {
        problems.push_back("the FIS directory device /dev/mtd" + std::to_string(c.fisDevice) +
                           " is missing or off the chip");
        return problems;
    }
    std::string_view bytes = s.WindowBytes(*dir);
    std::vector<bool> described(c.windows.size(), false);
    bool ended = false;
    // Walks entries until the first one whose first byte is 0xFF, the directory's end mark.
    for (size_t at = 0; at + FIS_ENTRY_SIZE <= bytes.size(); at += FIS_ENTRY_SIZE) {
        const auto* raw = reinterpret_cast<const unsigned char*>(bytes.data() + at);
        if (raw[0] == 0xFF) {
            ended = true;
            break;
        }
        size_t entry = at / FIS_ENTRY_SIZE;
        // A name without a NUL within FIS_NAME_SIZE bytes cannot be read as a string, so that
        // entry is skipped.
        if (std::memchr(raw, 0, FIS_NAME_SIZE) == nullptr) {
            problems.push_back("FIS entry " + std::to_string(entry) + " has a name without terminator");
            continue;
        }
        std::string name(reinterpret_cast<const char*>(raw));
        uint32_t base = GetBE32(raw + 16), size = GetBE32(raw + 24), length = GetBE32(raw + 32);
        if (length > size) {
            problems.push_back("FIS entry [" + name + "]: data length " + Hex(length) +
                               " beyond its partition size " + Hex(size));
        }
        bool found = false;
        for (size_t k = 0; k < c.windows.size(); ++k) {
            const Window& w = c.windows[k];
            // Names match case-insensitively, and an entry may describe several windows that share
            // a name. The data check runs only when the entry's base and size agree with the
            // window's.
            if (strcasecmp(w.name.c_str(), name.c_str()) != 0) continue;
            found = true;
            described[k] = true;
            if (w.start != base || w.size != size) {
                problems.push_back("FIS entry [" + name + "] says " + Hex(base) + " size " + Hex(size) +
                                   " but " + Label(w) + " covers " + Hex(w.start) + " size " +
                                   Hex(w.size));
            } else if (c.OnChip(w)) {
                CheckEntryData(name, w, s.WindowBytes(w), length, &problems);
            }
        }
        if (!found) problems.push_back("FIS entry [" + name + "] has no partition device");
    }
    // Without an end mark the scan ran out of room, so the directory may be cut short.
    if (!ended) problems.push_back("the FIS directory on " + Label(*dir) + " has no end mark");
    for (size_t k = 0; k < c.windows.size(); ++k) {
        // Windows without an entry are reported only when the directory was read to its end mark,
        // since a truncated directory may simply lack them.
        if (ended && !described[k]) problems.push_back(Label(c.windows[k]) + " has no FIS entry");
    }
    return problems;
}

namespace {
// The data length Populate gives a window. The directory gets one entry's size per window, each
// window named in the table gets the table's value capped at its own size, and any other window
// gets half its size; for example, 0x10000 becomes 0x8000.
uint32_t FactoryDataLength(const Config& c, const Window& w) {
    struct Length {
        const char* name;
        uint32_t length;
    };
    constexpr Length kLengths[] = {
        {"RedBoot", 0x3A448},     {"zImage", 0xC5EDA},         {"rd.gz", 0xAEE2C},
        {"AllLib.tgz", 0x3A0000}, {"vendor", 0x10000},         {"velqcfg", 0x20000},
        {"RedBoot Config", 0x10000},
    };
    if (w.name == FIS_DIRECTORY_NAME) return static_cast<uint32_t>(c.windows.size() * FIS_ENTRY_SIZE);
    for (const auto& entry : kLengths) {
        if (w.name == entry.name) return std::min(entry.length, w.size);
    }
    return w.size / 2;
}
}  // namespace

// Fills the chip with readable sample data. Each on-chip window gets text up to its data length,
// and a NOR board also gets a FIS directory describing every on-chip window. Bytes past each data
// length are left as they were.
bool Populate(const std::string& root, std::string_view label, std::string* error) {
    Session s;
    if (!s.Open(root) || !s.Reconcile() || !s.LoadChip()) {
        if (error) *error = std::string("cannot load the simulated flash: ") + std::strerror(errno);
        return false;
    }
    Config& c = s.config();
    std::string directory;
    for (auto& w : c.windows) {
        if (!c.OnChip(w)) continue;
        uint32_t length = FactoryDataLength(c, w);
        w.dataLength = length;
        w.status = "ok";
        if (c.kind == Kind::Nor) {
            unsigned char raw[FIS_ENTRY_SIZE] = {};
            // The name is clipped to FIS_NAME_SIZE - 1 bytes, so the zeroed entry always keeps a
            // NUL terminator, as Check requires.
            std::memcpy(raw, w.name.data(), std::min<size_t>(w.name.size(), FIS_NAME_SIZE - 1));
            // The window start goes to offsets 16 and 20, the size to 24 and the data length to
            // 32, the fields that Check and modifyentry read.
            PutBE32(raw + 16, w.start);
            PutBE32(raw + 20, w.start);
            PutBE32(raw + 24, w.size);
            PutBE32(raw + 32, length);
            directory.append(reinterpret_cast<const char*>(raw), sizeof raw);
        }
        // The directory window gets no sample text. Its bytes are the entries copied in after the
        // loop.
        if (c.kind == Kind::Nor && w.index == c.fisDevice) continue;
        std::string content;
        // Repeats a line that names the board, window, label and current offset, then cuts the
        // result to the exact length. The first line of window "vendor" on board "standard" reads
        // "velq-sim standard vendor LABEL offset 0x00000000".
        while (content.size() < length) {
            char line[128];
            std::snprintf(line, sizeof line, "velq-sim %s %s %.*s offset 0x%08zX\n", c.board.c_str(),
                          w.name.c_str(), static_cast<int>(label.size()), label.data(), content.size());
            content += line;
        }
        content.resize(length);
        std::copy(content.begin(), content.end(), s.chip().begin() + (w.start - c.base));
    }
    if (c.kind == Kind::Nor) {
        const Window* dir = c.Find(c.fisDevice);
        // The directory must exist, lie on the chip and hold every entry. Otherwise nothing is
        // stored, so the files and state keep their previous contents.
        if (dir == nullptr || !c.OnChip(*dir) || directory.size() > dir->size) {
            if (error) *error = "the board has no room for its FIS directory";
            return false;
        }
        std::copy(directory.begin(), directory.end(), s.chip().begin() + (dir->start - c.base));
    }
    // The whole chip counts as changed, so Regenerate rewrites every partition file from it.
    s.ChipChanged();
    if (!s.Regenerate() || !s.Store()) {
        if (error) *error = std::string("cannot store the simulated flash: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// Gives the built-in layout for a known board name, or nothing. Windows are numbered in list
// order, and NOR windows start out locked.
std::optional<Config> BoardLayout(std::string_view board) {
    struct Part {
        const char* name;
        uint32_t start;
        uint32_t size;
    };
    auto make = [](std::string_view name, Kind kind, uint32_t base, uint32_t size, uint32_t erase,
                   int fis, std::initializer_list<Part> parts) {
        Config c;
        c.board = std::string(name);
        c.kind = kind;
        c.base = base;
        c.size = size;
        c.eraseSize = erase;
        c.fisDevice = fis;
        // The flash type answer is a hex string that KernelAnswer parses, and it is chosen by
        // board kind alone.
        c.flashType = kind == Kind::MSys ? "0x1" : "0x0";
        int index = 0;
        for (const auto& part : parts) {
            c.windows.push_back(Window{.index = index++,
                                       .start = part.start,
                                       .size = part.size,
                                       .locked = kind == Kind::Nor,
                                       .name = part.name});
        }
        return c;
    };
    if (board == "standard") {
        // Device 7, the eighth part, holds the FIS directory. The base and size end the chip
        // exactly at the top of the 32-bit address range.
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
        // Window indices do not follow address order here, which is why code places windows by
        // start and never by index.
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
        // Sizes are in MSYS_UNIT_SIZE units, with the chip equal to the formatted unit count.
        // fisDevice -1 keeps Check from looking for a FIS directory.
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
    return std::nullopt;
}

}  // namespace velq::platform::flashsim
