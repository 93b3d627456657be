// The event log's reading side: event and level texts from the per-language
// events file, and the rendered lines of a log file.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "lib/c_boundary.hpp"
#include "lib/container_owner.hpp"
#include "platform/fs.hpp"
#include "sdk/eventlog_format.hpp"
#include "sdk/eventlog_internal.hpp"
#include "velq/errors.h"
#include "velq/eventlog.h"
#include "velq/section.h"
#include "velq/strlist.h"

namespace velq::eventlog {
namespace {

constexpr const char* kDefaultLanguage = "enu";
// Serves both as the section that holds the level texts and as the key used for any level outside
// 1 to 3.
constexpr const char* kLevelSection = "11000000";
// LockShared makes up to eleven tries (attempts 0 through 10), with a RetryPause between them.
constexpr int kRetries = 10;

// A language names one folder below the texts; nothing that climbs out.
bool IsLanguage(std::string_view lang) {
    // Rejects empty, ".", ".." and anything containing '/', so the language can only name one
    // folder below texts.
    return !lang.empty() && lang != "." && lang != ".." && lang.find('/') == std::string_view::npos;
}

// Uppercase hex without leading zeros, so 0x00100005 becomes "100005"; 16 bytes hold any 32-bit
// value.
std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%lX", static_cast<unsigned long>(value));
    return text;
}

// The sections of one events file, each read once.
class Texts {
public:
    explicit Texts(std::string_view lang) : path_("/usr/velq/velqsdk/texts/" + std::string(lang) + "/events") {}

    // Each section is loaded only on its first request. A section that failed to load is cached as
    // an empty owner, so later lookups return nullopt without reading the file again.
    std::optional<std::string> Get(const std::string& section, const std::string& key) {
        auto it = sections_.find(section);
        if (it == sections_.end()) {
            HashOwner hash(0);
            if (hash && VLIBFileGetSection(path_.c_str(), section.c_str(), hash.Address()) < 0) hash.Reset();
            it = sections_.emplace(section, std::move(hash)).first;
        }
        if (!it->second) return std::nullopt;
        const char* value = SzVLIBSzHashGetValue(it->second.Get(), key.c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    }

    std::string Event(uint32_t id, const std::array<std::string_view, 4>& args) {
        // The section is the id with its low 20 bits cleared, and the key is the whole id:
        // 0x11000003 looks up key "11000003" in section "11000000".
        std::optional<std::string> text = Get(Hex(id & ~0xFFFFFu), Hex(id));
        if (!text) {
            // Without a text, the line is the hex id followed by each non-empty argument after a
            // space, e.g. "11000003 disk1 full".
            std::string fallback = Hex(id);
            for (std::string_view arg : args) {
                if (arg.empty()) continue;
                fallback += ' ';
                fallback += arg;
            }
            return fallback;
        }
        // The first "@n" of the text itself takes argument n; an argument
        // that happens to contain "@m" is never filled in again.
        std::array<size_t, 4> at{};
        // Only the first "@n" is found for each argument. An empty argument leaves its marker in
        // the text as literal characters.
        for (size_t i = 0; i < args.size(); ++i) {
            const char mark[3] = {'@', static_cast<char>('1' + i), '\0'};
            at[i] = args[i].empty() ? std::string::npos : text->find(mark);
        }
        std::string out;
        // Positions refer to the original text, so substituted arguments are never scanned for
        // markers. For example, "@1 to @2" with "a" and "b" becomes "a to b", and each match skips
        // the two marker characters.
        for (size_t pos = 0; pos < text->size();) {
            size_t which = 0;
            while (which < at.size() && at[which] != pos) ++which;
            if (which < at.size()) {
                out += args[which];
                pos += 2;
            } else {
                out += (*text)[pos++];
            }
        }
        return out;
    }

    std::string Level(int level) {
        // Levels 1 to 3 map to keys "11000001" through "11000003". If a key is missing, the result
        // is "Unknown".
        std::string key = level >= 1 && level <= 3 ? "1100000" + std::to_string(level) : kLevelSection;
        return Get(kLevelSection, key).value_or("Unknown");
    }

private:
    std::string path_;
    // Caches one hash per section name, including failed loads.
    std::map<std::string, HashOwner> sections_;
};

// Texts in a line stay on it: control characters are shown as '?'.
std::string Printable(std::string_view text) {
    // Tabs and newlines are control characters too, so they cannot break the tab-separated fields
    // or the one-line-per-record layout.
    std::string out(text);
    for (char& c : out) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) c = '?';
    }
    return out;
}

// Returns the size needed including the terminator, and copies only when that fits. With text
// "abc" and size 3, it returns 4 and leaves the buffer untouched. A null buffer with size 0 asks
// for the length.
int FillBuffer(const std::string& text, char* buffer, int size) {
    if (size < 0 || (buffer == nullptr && size != 0)) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    const size_t needed = text.size() + 1;
    if (buffer != nullptr && needed <= static_cast<size_t>(size)) {
        std::memcpy(buffer, text.c_str(), needed);
    }
    return static_cast<int>(needed);
}

bool LockShared(int fd) {
    for (int attempt = 0;; ++attempt) {
        if (::flock(fd, LOCK_SH | LOCK_NB) == 0) return true;
        // Only a busy lock or an interrupted call is retried; any other error fails at once.
        if ((errno != EWOULDBLOCK && errno != EINTR) || attempt == kRetries) return false;
        std::this_thread::sleep_for(RetryPause());
    }
}

// One record rendered, or nothing when its texts do not add up to its
// length.
std::optional<std::string> RenderRecord(Texts& texts, std::string_view record) {
    auto* p = reinterpret_cast<const unsigned char*>(record.data());
    // The six text lengths are big-endian 16-bit fields at fixed offsets in the record's fixed
    // part. The texts follow that part in this order.
    std::array<uint32_t, 6> lengths{base::LoadBE16(p + 8),  base::LoadBE16(p + 10), base::LoadBE16(p + 16),
                                    base::LoadBE16(p + 18), base::LoadBE16(p + 20), base::LoadBE16(p + 22)};
    std::array<std::string_view, 6> parts;
    size_t at = kFieldsSize;
    for (size_t i = 0; i < lengths.size(); ++i) {
        // Each length is compared with the bytes still left, so a part never reaches past the
        // record.
        if (lengths[i] > record.size() - at) return std::nullopt;
        parts[i] = record.substr(at, lengths[i]);
        at += lengths[i];
    }
    // Trailing bytes that no length accounts for also reject the record.
    if (at != record.size()) return std::nullopt;

    // The level is sign-extended, so a stored 0xFFFF reads as -1.
    const int level = static_cast<int16_t>(base::LoadBE16(p + 2));
    const time_t when = static_cast<time_t>(base::LoadBE32(p + 4));
    // The timestamp stays empty if the time cannot be converted.
    char stamp[64] = "";
    struct tm local {};
    if (localtime_r(&when, &local) != nullptr) {
        std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
    }
    // Parts 2 to 5 are the event's arguments. Parts 0 and 1 are printed as fields of their own.
    std::string text = texts.Event(base::LoadBE32(p + 12), {parts[2], parts[3], parts[4], parts[5]});
    // Fields: level number, level text, time, part 0, part 1, and event text, separated by tabs.
    std::string line = std::to_string(level) + '\t' + Printable(texts.Level(level)) + '\t' + stamp + '\t' +
                       Printable(parts[0]) + '\t' + Printable(parts[1]) + '\t' + Printable(text) + '\n';
    return line;
}

int RenderFile(FILE* out, std::string_view lang, const char* path) {
    platform::Fd fd(platform::Open(path, O_RDONLY | O_NONBLOCK));
    if (!fd) {
        // A log that does not exist yet has no lines, which is not an error.
        if (errno == ENOENT) return 0;
        VLIBErrSet(ERR_OPEN_FAILED);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        VLIBErrSet(ERR_READ_FAILED);
        return -1;
    }
    if (st.st_size == 0) return 0;
    if (!LockShared(fd.Get())) {
        VLIBErrSet(ERR_LOCK_FAILED);
        return -1;
    }
    unsigned char header[kHeaderSize] = {};
    ssize_t n = ReadAt(fd.Get(), 0, header);
    // Fewer than four bytes, or a different magic, means the file is not an event log.
    if (n < 4 || std::memcmp(header, kMagic, 4) != 0) {
        VLIBErrSet(ERR_READ_FAILED);
        return -1;
    }
    uint32_t head = kHeaderSize;
    uint32_t tail = kHeaderSize;
    // A header cut short after the magic falls back to the default head and tail.
    if (n == kHeaderSize) {
        head = base::LoadBE32(header + kHeadOffset);
        tail = base::LoadBE32(header + kTailOffset);
    }
    Texts texts(lang);
    RecordWalker walker(fd.Get(), static_cast<uint64_t>(st.st_size), head, tail);
    std::string record;
    int count = 0;
    while (std::optional<RecordSpan> span = walker.Next()) {
        record.resize(span->length);
        auto* bytes = reinterpret_cast<unsigned char*>(record.data());
        if (ReadAt(fd.Get(), span->offset, {bytes, record.size()}) != static_cast<ssize_t>(record.size())) {
            // A short read ends the walk. Lines already written stay counted.
            break;
        }
        std::optional<std::string> line = RenderRecord(texts, record);
        // Records that do not decode are skipped without counting.
        if (!line) continue;
        if (std::fputs(line->c_str(), out) == EOF) return -1;
        ++count;
    }
    ::flock(fd.Get(), LOCK_UN);
    return count;
}

}  // namespace
}  // namespace velq::eventlog

using namespace velq::eventlog;

namespace {

std::optional<std::string_view> Language(const char* szLang) {
    // A null language means "enu".
    std::string_view lang = szLang != nullptr ? szLang : kDefaultLanguage;
    if (!IsLanguage(lang)) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return std::nullopt;
    }
    return lang;
}

// A null argument becomes empty, which Event treats as absent.
std::string_view Arg(const char* arg) { return arg != nullptr ? arg : ""; }

}  // namespace

namespace {

int LogEventText(const char* szLang, unsigned int id, const char* szArg1, const char* szArg2, const char* szArg3,
                 const char* szArg4, char* szBuf, int cbBuf) {
    std::optional<std::string_view> lang = Language(szLang);
    if (!lang) return -1;
    Texts texts(*lang);
    // Texts are loaded afresh for each call; nothing is cached between calls.
    return FillBuffer(texts.Event(id, {Arg(szArg1), Arg(szArg2), Arg(szArg3), Arg(szArg4)}), szBuf, cbBuf);
}

}  // namespace

extern "C" int VELQLogEventText(const char* szLang, unsigned int id, const char* szArg1, const char* szArg2,
                                const char* szArg3, const char* szArg4, char* szBuf, int cbBuf) {
    return velq::CatchOutOfMemory(
        -1, [&] { return LogEventText(szLang, id, szArg1, szArg2, szArg3, szArg4, szBuf, cbBuf); });
}

namespace {

int LogLevelText(const char* szLang, int level, char* szBuf, int cbBuf) {
    std::optional<std::string_view> lang = Language(szLang);
    if (!lang) return -1;
    Texts texts(*lang);
    // Any int level is accepted; out-of-range levels get the shared fallback text.
    return FillBuffer(texts.Level(level), szBuf, cbBuf);
}

}  // namespace

extern "C" int VELQLogLevelText(const char* szLang, int level, char* szBuf, int cbBuf) {
    return velq::CatchOutOfMemory(-1, [&] { return LogLevelText(szLang, level, szBuf, cbBuf); });
}

namespace {

int LogRenderFile(FILE* out, const char* szLang, const char* szLogPath) {
    std::optional<std::string_view> lang = Language(szLang);
    if (!lang) return -1;
    // The language is checked before the stream and path.
    if (out == nullptr || szLogPath == nullptr) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    return RenderFile(out, *lang, szLogPath);
}

}  // namespace

extern "C" int VELQLogRenderFile(FILE* out, const char* szLang, const char* szLogPath) {
    return velq::CatchOutOfMemory(-1, [&] { return LogRenderFile(out, szLang, szLogPath); });
}

namespace {

int LogRender(FILE* out, const char* szLang, int logClass) {
    std::optional<std::string_view> lang = Language(szLang);
    if (!lang) return -1;
    if (out == nullptr) {
        VLIBErrSet(ERR_BAD_PARAMETERS);
        return -1;
    }
    // Classes without a table entry, such as 4, give an empty path and are rejected.
    if (logClass != 0) {
        std::string path = ClassLogPath(logClass);
        if (path.empty()) {
            VLIBErrSet(ERR_BAD_PARAMETERS);
            return -1;
        }
        return RenderFile(out, *lang, path.c_str());
    }
    int total = 0;
    bool failed = false;
    // Class 0 renders every log in turn, and one failing file does not stop the rest. Lines
    // already written stay in out, but the result is then -1 instead of the total.
    for (int each : {1, 3, 5, 6, 7}) {
        int count = RenderFile(out, *lang, ClassLogPath(each).c_str());
        if (count < 0) {
            failed = true;
        } else {
            total += count;
        }
    }
    return failed ? -1 : total;
}

}  // namespace

// Running out of memory anywhere below also gives -1.
extern "C" int VELQLogRender(FILE* out, const char* szLang, int logClass) {
    return velq::CatchOutOfMemory(-1, [&] { return LogRender(out, szLang, logClass); });
}
