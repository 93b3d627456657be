// The event log over any existing file: the input is the log file (and,
// when asked, the settings file), then a few writes, a shrink and a render.
// Every write of a record that fits must succeed, leave the file within its
// limit and leave a sound log whose newest record is the one just written.
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <algorithm>
#include <fcntl.h>

#include "fuzz/fuzz_support.hpp"
#include "sdk/eventlog_format.hpp"
#include "sdk/eventlog_internal.hpp"
#include "platform/fs.hpp"
#include "velq/eventlog.h"

namespace {

using namespace velq::eventlog;
using velq::fuzz::Check;

const std::string& Root() {
    static const std::string root = [] {
        std::string dir = velq::fuzz::Folder();
        ::setenv("VELQ_ROOT", dir.c_str(), 1);
        ::setenv("USERNAME", "fuzz", 1);
        ::mkdir((dir + "/etc").c_str(), 0755);
        ::mkdir((dir + "/var").c_str(), 0755);
        ::mkdir((dir + "/var/log").c_str(), 0755);
        std::string texts = dir + "/usr";
        for (const char* part : {"/velq", "/velqsdk", "/texts", "/enu"}) {
            ::mkdir(texts.c_str(), 0755);
            texts += part;
        }
        ::mkdir(texts.c_str(), 0755);
        velq::fuzz::Write(texts + "/events", "[11000000]\n11000001 = Info\n[11800000]\n11800602 = @1 to @2 @3@4\n");
        // Nothing else holds the locks; no waiting between attempts.
        SetRetryPause(std::chrono::nanoseconds(0));
        return dir;
    }();
    return root;
}

off_t SizeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

struct Walk {
    bool opened = false;
    bool magic = false;
    bool sound = false;              // every record readable
    bool insideLimit = false;        // head, tail and every record end leave room for the end mark
    bool headOrTailOutside = false;  // outside the file or the limit: the writer starts anew
    std::optional<uint32_t> lastId;
    uint64_t tail = 0;
};

// Walks the log as the reader does.
Walk WalkLog(const std::string& path, uint32_t limit) {
    Walk walk;
    velq::platform::Fd fd(::open(path.c_str(), O_RDONLY));
    if (!fd) return walk;
    walk.opened = true;
    unsigned char header[kHeaderSize];
    if (ReadAt(fd.Get(), 0, header) != kHeaderSize || std::memcmp(header, kMagic, 4) != 0) return walk;
    walk.magic = true;
    struct stat st {};
    ::fstat(fd.Get(), &st);
    const uint32_t head = velq::base::LoadBE32(header + kHeadOffset);
    const uint32_t tail = velq::base::LoadBE32(header + kTailOffset);
    walk.tail = tail;
    RecordWalker walker(fd.Get(), static_cast<uint64_t>(st.st_size), head, tail);
    walk.insideLimit = head <= limit - kEndMarkSize && tail <= limit - kEndMarkSize;
    const uint64_t highest = std::min<uint64_t>(static_cast<uint64_t>(st.st_size), limit - kEndMarkSize);
    walk.headOrTailOutside = head < kHeaderSize || tail < kHeaderSize || head > highest || tail > highest;
    std::optional<RecordSpan> last;
    while (auto span = walker.Next()) {
        last = span;
        if (span->offset + span->length > limit - kEndMarkSize) walk.insideLimit = false;
    }
    walk.sound = !walker.Damaged();
    if (last) {
        unsigned char field[4];
        if (ReadAt(fd.Get(), last->offset + 12, field) == 4) walk.lastId = velq::base::LoadBE32(field);
    }
    return walk;
}

// The record that ends at tail.
bool EndsAtTail(const std::string& path, size_t length, uint32_t id) {
    velq::platform::Fd fd(::open(path.c_str(), O_RDONLY));
    unsigned char header[kHeaderSize];
    if (!fd || ReadAt(fd.Get(), 0, header) != kHeaderSize) return false;
    const uint32_t tail = velq::base::LoadBE32(header + kTailOffset);
    if (tail < kHeaderSize + length) return false;
    unsigned char fields[kFieldsSize];
    if (ReadAt(fd.Get(), tail - length, fields) != kFieldsSize) return false;
    return velq::base::LoadBE16(fields) == length && velq::base::LoadBE32(fields + 12) == id;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& root = Root();
    if (size < 4) return 0;
    const uint32_t limit = kHeaderSize + kEndMarkSize + kFieldsSize + ((uint32_t{data[0]} << 8 | data[1]) % 8192);
    const unsigned writes = 1 + (data[2] & 3);
    const bool shrinkFirst = (data[2] & 4) != 0;
    const bool withSettings = (data[2] & 8) != 0;
    const unsigned argLength = data[3];
    std::string rest(reinterpret_cast<const char*>(data) + 4, size - 4);

    const std::string conf = root + SZF_VELQ_LOG_CONF;
    const std::string logPath = "/var/log/velqconn.log";
    const std::string log = root + logPath;
    ::unlink(conf.c_str());
    if (withSettings) {
        // Settings up to the first NUL, the log file after it.
        size_t nul = rest.find('\0');
        velq::fuzz::Write(conf, rest.substr(0, nul));
        rest = nul == std::string::npos ? std::string{} : rest.substr(nul + 1);
    }
    velq::fuzz::Write(log, rest);

    if (withSettings) {
        // Whatever the settings say (any path, any limit), the event either
        // lands in a sound log or fails; the process goes on.
        VELQLogSet(3, 1, 0x11800602, "a", nullptr, "", "b");
    }
    if (shrinkFirst) {
        off_t before = SizeOf(log);
        int excess = static_cast<int>(argLength) * 16;
        if (VELQLogShrink(excess, logPath.c_str()) == 0) {
            off_t after = SizeOf(log);
            Check(after >= static_cast<off_t>(kHeaderSize), "shrunk log keeps its header");
            Check(before < 0 || after <= std::max<off_t>(before, kHeaderSize), "shrink never grows");
        }
    }

    SetSizeLimit(static_cast<int>(limit));
    bool anyWritten = false;
    for (unsigned i = 0; i < writes; ++i) {
        const uint32_t id = 0x11800602 + i;
        std::string arg((argLength * (i + 1) * 7) % 1500, 'x');
        std::array<const char*, 4> args{arg.c_str(), "y", nullptr, ""};
        char* record = nullptr;
        const size_t length =
            static_cast<size_t>(VELQLogMakeRecord(&record, 1, id, args[0], args[1], args[2], args[3]));
        std::free(record);
        // A sound log inside the limit stays sound; a damaged one is at
        // least never worse for the record just written.
        Walk before = WalkLog(log, limit);
        const bool wasSound =
            !before.opened || !before.magic || before.headOrTailOutside || (before.sound && before.insideLimit);
        int result = WriteEvent(logPath.c_str(), 1, id, args, false);
        off_t now = SizeOf(log);
        if (length + kHeaderSize + kEndMarkSize > limit) {
            Check(result == -1, "a record larger than an empty log is refused");
            continue;
        }
        Check(result == 0, "a record that fits is written");
        anyWritten = true;
        Check(now >= 0 && static_cast<uint64_t>(now) <= limit, "log within its limit");
        Check(EndsAtTail(log, length, id), "the record just written ends at tail");
        if (wasSound) {
            Walk after = WalkLog(log, limit);
            Check(after.sound && after.insideLimit, "a sound log stays sound");
            Check(after.lastId == id, "the newest record is the one written");
        }
    }

    static FILE* sink = std::fopen("/dev/null", "w");
    int shown = VELQLogRenderFile(sink, "enu", logPath.c_str());
    Walk last = WalkLog(log, limit);
    Check(!anyWritten || !last.sound || !last.lastId || shown >= 1, "the written records are shown");
    return 0;
}
