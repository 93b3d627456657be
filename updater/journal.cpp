// The update journal's format, writer and reader (see journal.hpp).
#include "updater/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/full_io.hpp"
#include "platform/fs.hpp"
#include "platform/replace.hpp"
#include "updater/plan.hpp"
#include "updater/run_state.hpp"
#include "velq/syslog.h"

namespace velq::updater::journal {
namespace {

// The kinds of record, in the order a journal holds them: one run record, the saved records, one
// complete record, begin and end records, then at most one finished or undone record. Apply
// enforces that order.
enum class Kind { kRun, kSaved, kComplete, kBegin, kEnd, kFinished, kUndone };

struct KindName {
    Kind kind;
    std::string_view name;
};
// Each kind's word, which opens every record body. NameOf writes it and Apply matches it, so
// changing a word makes journals already on disk read as damaged.
constexpr KindName kKinds[] = {{Kind::kRun, "run"},      {Kind::kSaved, "saved"}, {Kind::kComplete, "complete"},
                               {Kind::kBegin, "begin"},  {Kind::kEnd, "end"},     {Kind::kFinished, "finished"},
                               {Kind::kUndone, "undone"}};

struct StepName {
    Step step;
    std::string_view name;
};
// Each step's word in begin and end records. ParseStep accepts only these words.
constexpr StepName kSteps[] = {{Step::kGeometry, "geometry"}, {Step::kErase, "erase"}, {Step::kWrite, "write"},
                               {Step::kVerify, "verify"},     {Step::kEntry, "entry"}, {Step::kFormat, "format"},
                               {Step::kCopy, "copy"}};

// Linear lookup. A step missing from kSteps is written as "?", which ParseStep rejects when the
// journal is read back.
std::string_view NameOf(Step step) {
    for (const StepName& s : kSteps) {
        if (s.step == step) return s.name;
    }
    return "?";
}

std::string_view NameOf(Kind kind) {
    for (const KindName& k : kKinds) {
        if (k.kind == kind) return k.name;
    }
    return "?";
}

// Builds the byte-wise lookup table for the reflected CRC-32 at compile time: for each byte value,
// eight shift steps, folding in the polynomial whenever the low bit is set.
constexpr std::array<uint32_t, 256> MakeCrcTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}
constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

// Lowercase hex with no prefix or leading zeros, e.g. 255 gives "ff" and 0 gives "0". ParseHex
// reads it back, and 24 chars hold the 16 digits of any 64-bit value.
std::string Hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
    return text;
}

// ---- reading ----

std::vector<std::string_view> Fields(std::string_view body) {
    // Splits on single spaces. "a  b" gives "a", "", "b", but "a " gives only "a", because the
    // loop stops once the rest is empty.
    std::vector<std::string_view> fields;
    while (!body.empty()) {
        size_t blank = body.find(' ');
        fields.push_back(body.substr(0, blank));
        if (blank == std::string_view::npos) break;
        body.remove_prefix(blank + 1);
    }
    return fields;
}

// The whole text must be base-16 digits with no sign or "0x". A value too large for T fails
// through from_chars' out-of-range error.
template <typename T>
bool ParseHex(std::string_view text, T* value) {
    if (text.empty()) return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value, 16);
    return error == std::errc() && end == text.data() + text.size();
}

// "-1" is the literal that Begin and End write for any negative index. Any other index must be hex
// below kMaxPatchInfo, e.g. "a" gives 10.
bool ParseIndex(std::string_view text, int* index) {
    if (text == "-1") {
        *index = -1;
        return true;
    }
    unsigned value = 0;
    if (!ParseHex(text, &value) || value >= kMaxPatchInfo) return false;
    *index = static_cast<int>(value);
    return true;
}

// Reverses Escape, e.g. "a%20b" gives "a b". A '%' without two hex digits after it fails, as does
// a trailing "%4".
bool Unescape(std::string_view text, std::string* out) {
    out->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out->push_back(text[i]);
            continue;
        }
        unsigned value = 0;
        if (i + 2 >= text.size() || !ParseHex(text.substr(i + 1, 2), &value)) return false;
        out->push_back(static_cast<char>(value));
        i += 2;
    }
    return true;
}

bool ParseStep(std::string_view text, Step* step) {
    for (const StepName& s : kSteps) {
        if (s.name == text) {
            *step = s.step;
            return true;
        }
    }
    return false;
}

// One record's body into the contents; false when it does not belong there.
bool Apply(std::string_view body, Contents* c, bool first) {
    std::vector<std::string_view> f = Fields(body);
    if (f.empty()) return false;
    std::optional<Kind> kind;
    for (const KindName& k : kKinds) {
        if (k.name == f[0]) kind = k.kind;
    }
    // Only the first record may be a run record, and it must be one. Nothing may follow a finished
    // or undone record.
    if (!kind || first != (*kind == Kind::kRun) || c->finished || c->undone) return false;
    switch (*kind) {
        case Kind::kRun:
            // The run id is kept whenever there are five fields, even if the board, junior flag or
            // folder then fails.
            c->runId = std::string(f.size() == 5 ? f[1] : "");
            if (f.size() != 5 || (f[2] != "nor" && f[2] != "msys") || (f[3] != "0" && f[3] != "1")) return false;
            c->board = f[2] == "msys" ? Board::kMsys : Board::kNor;
            c->junior = f[3] == "1";
            return Unescape(f[4], &c->folder) && c->folder.starts_with("/");
        case Kind::kSaved: {
            Saved s;
            // Saved records are numbered 0, 1, 2 in order. The index must equal the count already
            // read, so a gap or repeat fails, and none may follow the complete record.
            if (c->complete || f.size() != 8 || !ParseIndex(f[1], &s.index) || s.index < 0 ||
                !Unescape(f[2], &s.name) || !ParseHex(f[3], &s.base) || !ParseHex(f[4], &s.size) ||
                !ParseHex(f[5], &s.length) || !ParseHex(f[6], &s.bytes) || !ParseHex(f[7], &s.crc) ||
                s.index != static_cast<int>(c->saved.size())) {
                return false;
            }
            c->saved.push_back(std::move(s));
            return true;
        }
        case Kind::kComplete: {
            size_t count = 0;
            // The count must be at least one and must equal the saved records read, e.g. "complete
            // 3" after saved 0, 1 and 2.
            if (c->complete || f.size() != 2 || !ParseHex(f[1], &count) || count == 0 || count != c->saved.size()) {
                return false;
            }
            c->complete = true;
            return true;
        }
        case Kind::kBegin:
        case Kind::kEnd: {
            Change change;
            change.begin = *kind == Kind::kBegin;
            // A begin record carries index, step, start and size, and an end record only index and
            // step. Both are accepted only after complete, and an end is not paired with its begin
            // here.
            size_t expected = change.begin ? 5 : 3;
            if (!c->complete || f.size() != expected || !ParseIndex(f[1], &change.index) ||
                !ParseStep(f[2], &change.step)) {
                return false;
            }
            if (change.begin && (!ParseHex(f[3], &change.start) || !ParseHex(f[4], &change.size))) return false;
            c->changes.push_back(change);
            return true;
        }
        case Kind::kFinished:
        case Kind::kUndone:
            if (f.size() != 1) return false;
            (*kind == Kind::kFinished ? c->finished : c->undone) = true;
            return true;
    }
    return false;
}

// ---- writing ----

struct Writer {
    // The journal this process writes, shared by Start, Reopen, Append, Close, Remove and Leave.
    // No open descriptor means journaling is off.
    platform::Fd fd;
    std::string folder;
};
Writer gWriter;

bool Append(Kind kind, const std::string& fields) {
    // With no journal open, every record call succeeds without writing.
    if (!gWriter.fd) return true;
    std::string line = Record(std::string(NameOf(kind)) + (fields.empty() ? "" : " " + fields));
    // Each record is fsynced before Append returns, so the caller's next step starts only once its
    // record is on disk.
    if (!base::WriteFull(gWriter.fd.Get(), line.data(), line.size()) || ::fsync(gWriter.fd.Get()) != 0) {
        VELQSysLog(LOG_ERR, "%s(%d): cannot write the update journal in %s, errno = %d", "UPDTJournal", __LINE__,
                   gWriter.folder.c_str(), errno);
        return false;
    }
    return true;
}

}  // namespace

std::string PathIn(std::string_view folder) { return std::string(folder) + "/" + kJournalName; }

// Inverts before and after the table loop, so an empty input with crc 0 gives 0, and passing a
// previous result continues the same checksum across chunks, as FileCrc does.
uint32_t Crc32(std::string_view bytes, uint32_t crc) {
    crc = ~crc;
    for (char ch : bytes) crc = kCrcTable[(crc ^ static_cast<unsigned char>(ch)) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

// Reads the file in 16 KiB chunks, chaining Crc32. On a read error it returns false, leaving bytes
// and crc with partial values.
bool FileCrc(const std::string& path, uint64_t* bytes, uint32_t* crc) {
    platform::Fd fd(platform::OpenRegular(path.c_str(), O_RDONLY));
    if (!fd) return false;
    *bytes = 0;
    *crc = 0;
    char chunk[16384];
    for (;;) {
        ssize_t n = base::ReadFull(fd.Get(), chunk, sizeof chunk);
        if (n < 0) return false;
        if (n == 0) return true;
        *crc = Crc32(std::string_view(chunk, static_cast<size_t>(n)), *crc);
        *bytes += static_cast<uint64_t>(n);
    }
}

// Bytes up to space, from 0x7F up, and '%' become "%XX" in uppercase hex, e.g. "my file" gives
// "my%20file". Escaped text never holds a space, tab or newline, so it cannot split a field or a
// record.
std::string Escape(std::string_view name) {
    std::string out;
    for (char ch : name) {
        auto byte = static_cast<unsigned char>(ch);
        if (byte <= 0x20 || byte >= 0x7F || ch == '%') {
            char code[4];
            std::snprintf(code, sizeof code, "%%%02X", byte);
            out += code;
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

// Appends a tab, the body's CRC as exactly eight lowercase hex digits, and a newline. That makes
// the nine characters after the tab that Parse requires.
std::string Record(std::string_view body) {
    char crc[16];
    std::snprintf(crc, sizeof crc, "\t%08x\n", Crc32(body));
    return std::string(body) + crc;
}

// Resets the contents. *line counts the whole records read, so on damage it is the 1-based number
// of the bad record.
ReadResult Parse(std::string_view text, Contents* contents, int* line) {
    *contents = Contents{};
    *line = 0;
    bool first = true;
    while (!text.empty()) {
        size_t newline = text.find('\n');
        // The last line, without its newline: torn by the cut, never acted on.
        if (newline == std::string_view::npos) break;
        std::string_view record = text.substr(0, newline);
        text.remove_prefix(newline + 1);
        ++*line;
        // The last tab splits body from checksum. Bodies hold no tabs, since Escape encodes them.
        size_t tab = record.rfind('\t');
        uint32_t crc = 0;
        if (tab == std::string_view::npos || record.size() - tab != 9 || !ParseHex(record.substr(tab + 1), &crc) ||
            crc != Crc32(record.substr(0, tab)) || !Apply(record.substr(0, tab), contents, first)) {
            return ReadResult::kDamaged;
        }
        first = false;
    }
    if (first) {
        *line = 1;
        return ReadResult::kDamaged;
    }
    return ReadResult::kRead;
}

// lstat first, so a missing path, a link and a non-regular file each get their own result. An
// ELOOP from opening is also reported as a link.
ReadResult Read(const std::string& path, Contents* contents, int* line) {
    *line = 0;
    struct stat st {};
    if (platform::Lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? ReadResult::kMissing : ReadResult::kUnreadable;
    if (S_ISLNK(st.st_mode)) return ReadResult::kLink;
    if (!S_ISREG(st.st_mode)) return ReadResult::kNotRegular;
    platform::Fd fd(platform::OpenRegular(path.c_str(), O_RDONLY));
    std::string text;
    if (!fd) return errno == ELOOP ? ReadResult::kLink : ReadResult::kUnreadable;
    if (!base::ReadToEnd(fd.Get(), &text)) return ReadResult::kUnreadable;
    return Parse(text, contents, line);
}

// nullopt with an empty refusal means there is no pending file. nullopt with a refusal means it
// exists but cannot be used.
std::optional<std::string> PendingFolder(std::string* refusal) {
    refusal->clear();
    struct stat st {};
    if (platform::Lstat(kPendingFile, &st) != 0) {
        if (errno == ENOENT) return std::nullopt;
        *refusal = std::string(kPendingFile) + " cannot be read: " + std::strerror(errno);
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        *refusal = std::string(kPendingFile) + " is not a regular file";
        return std::nullopt;
    }
    platform::Fd fd(platform::OpenRegular(kPendingFile, O_RDONLY));
    std::string text;
    if (!fd || !base::ReadToEnd(fd.Get(), &text)) {
        *refusal = std::string(kPendingFile) + " cannot be read: " + std::strerror(errno);
        return std::nullopt;
    }
    // One line: the folder; a file cut short by its writer never shows (it
    // is replaced whole), so anything else is damage.
    if (text.size() < 2 || text.back() != '\n' || text.find('\n') != text.size() - 1 || text[0] != '/') {
        *refusal = std::string(kPendingFile) + " does not name a package folder";
        return std::nullopt;
    }
    text.pop_back();
    return text;
}

bool Start(Board board) {
    // Drops any earlier journal first, so journaling stays off when the folder is refused or the
    // file cannot be created.
    gWriter = Writer{};
    std::string folder = gszUpdateDir;
    // The pending file holds the folder as one line.
    if (folder.find('\n') != std::string::npos || !folder.starts_with("/")) {
        VELQSysLog(LOG_ERR, "%s(%d): the package folder cannot be named in %s", "UPDTJournal", __LINE__, kPendingFile);
        return false;
    }
    std::string path = PathIn(folder);
    if (platform::CreateFreshRegular(path.c_str(), 0600) != 0) {
        VELQSysLog(LOG_ERR, "%s(%d): cannot create the update journal %s, errno = %d", "UPDTJournal", __LINE__,
                   path.c_str(), errno);
        return false;
    }
    gWriter.fd.Reset(platform::OpenRegular(path.c_str(), O_WRONLY | O_APPEND));
    gWriter.folder = folder;
    if (!gWriter.fd) {
        VELQSysLog(LOG_ERR, "%s(%d): cannot open the update journal %s, errno = %d", "UPDTJournal", __LINE__,
                   path.c_str(), errno);
        return false;
    }
    // The run id is the time and pid in hex joined by '-', e.g. pid 1234 gives "...-4d2".
    std::string runId = Hex(static_cast<uint64_t>(std::time(nullptr))) + "-" + Hex(static_cast<uint64_t>(::getpid()));
    if (!Append(Kind::kRun,
                runId + (board == Board::kMsys ? " msys " : " nor ") + (gJunior ? "1 " : "0 ") + Escape(folder))) {
        return false;
    }
    // Makes the journal's folder entry durable before the pending file points at the folder.
    platform::SyncFolderOf(path.c_str());
    // Written after the journal: a pending file always names one.
    if (!platform::ReplaceWhole(kPendingFile, folder + "\n", platform::ReplaceMode::Exactly(0600))) {
        VELQSysLog(LOG_ERR, "%s(%d): cannot write %s, errno = %d", "UPDTJournal", __LINE__, kPendingFile, errno);
        return false;
    }
    return true;
}

bool IsOpen() { return static_cast<bool>(gWriter.fd); }

// Appends to the journal already in folder. On failure the descriptor is empty, so later records
// are silently skipped and IsOpen reports false.
bool Reopen(const std::string& folder) {
    gWriter = Writer{};
    gWriter.fd.Reset(platform::OpenRegular(PathIn(folder).c_str(), O_WRONLY | O_APPEND));
    gWriter.folder = folder;
    return IsOpen();
}

// The backup's length and CRC are taken from the file on disk now. The fields follow the order
// Apply reads: index, name, base, size, data length, bytes, crc.
bool RecordSaved(int index, const FIS_ENTRY& entry, const std::string& backupFile) {
    if (!IsOpen()) return true;
    uint64_t bytes = 0;
    uint32_t crc = 0;
    if (!FileCrc(backupFile, &bytes, &crc)) {
        VELQSysLog(LOG_ERR, "%s(%d): cannot read the backup file %s, errno = %d", "UPDTJournal", __LINE__,
                   backupFile.c_str(), errno);
        return false;
    }
    return Append(Kind::kSaved, Hex(static_cast<uint64_t>(index)) + " " + Escape(EntryName(entry)) + " " +
                                    Hex(entry.ulFlashBase) + " " + Hex(entry.ulSize) + " " + Hex(entry.ulDataLength) +
                                    " " + Hex(bytes) + " " + Hex(crc));
}

// The count must equal the saved records already written, or the reader rejects the journal.
bool Complete(int count) { return Append(Kind::kComplete, Hex(static_cast<uint64_t>(count))); }

bool Begin(int index, Step step, uint32_t start, uint32_t size) {
    return Append(Kind::kBegin, (index < 0 ? std::string("-1") : Hex(static_cast<uint64_t>(index))) + " " +
                                    std::string(NameOf(step)) + " " + Hex(start) + " " + Hex(size));
}

bool End(int index, Step step) {
    return Append(Kind::kEnd, (index < 0 ? std::string("-1") : Hex(static_cast<uint64_t>(index))) + " " +
                                  std::string(NameOf(step)));
}

// The descriptor is closed even when the closing record failed, so later records write nothing.
bool Close(bool undone) {
    bool written = Append(undone ? Kind::kUndone : Kind::kFinished, "");
    gWriter.fd.Reset();
    return written;
}

// An empty folder means the open journal's folder, and if that is empty too nothing is removed.
// The journal goes first, so a cut between the two unlinks leaves a pending file whose journal
// Read reports as missing.
void Remove(const std::string& folder) {
    std::string owner = folder.empty() ? gWriter.folder : folder;
    gWriter = Writer{};
    if (owner.empty()) return;
    std::string path = PathIn(owner);
    if (platform::Unlink(path.c_str()) == 0) platform::SyncFolderOf(path.c_str());
    if (platform::Unlink(kPendingFile) == 0) platform::SyncFolderOf(kPendingFile);
}

// Forgets the open journal without a closing record, leaving the journal and the pending file in
// place.
void Leave() { gWriter = Writer{}; }

}  // namespace velq::updater::journal
