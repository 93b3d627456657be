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
        velq::fuzz::Write(texts + "/events",
                          "[11000000]\n11000001 = Info\n[11800000]\n11800602 = @1 to @2 @3@4\n");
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

// Walks the log as the reader does: sound, and its last record's id.
bool Sound(const std::string& path, uint32_t* lastId) {
    velq::platform::Fd fd(::open(path.c_str(), O_RDONLY));
    if (!fd) return false;
    unsigned char header[kHeaderSize];
    if (ReadAt(fd.Get(), 0, header) != kHeaderSize) return false;
    struct stat st {};
    ::fstat(fd.Get(), &st);
    RecordWalker walker(fd.Get(), static_cast<uint64_t>(st.st_size), Get32(header + kHeadOffset),
                        Get32(header + kTailOffset));
    std::optional<RecordSpan> last;
    while (auto span = walker.Next()) last = span;
    if (walker.Damaged() || !last) return false;
    unsigned char field[4];
    if (ReadAt(fd.Get(), last->offset + 12, field) != 4) return false;
    *lastId = Get32(field);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& root = Root();
    if (size < 4) return 0;
    const uint32_t limit = kHeaderSize + kEndMarkSize + kFieldsSize + ((data[0] << 8 | data[1]) % 8192);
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
        const size_t length = static_cast<size_t>(
            VELQLogMakeRecord(&record, 1, id, args[0], args[1], args[2], args[3]));
        std::free(record);
        int result = WriteEvent(logPath.c_str(), 1, id, args, false);
        off_t now = SizeOf(log);
        if (length + kHeaderSize + kEndMarkSize > limit) {
            Check(result == -1, "a record larger than an empty log is refused");
            continue;
        }
        Check(result == 0, "a record that fits is written");
        anyWritten = true;
        Check(now >= 0 && static_cast<uint64_t>(now) <= limit, "log within its limit");
        uint32_t lastId = 0;
        Check(Sound(log, &lastId), "log sound after a write");
        Check(lastId == id, "newest record is the one written");
    }

    static FILE* sink = std::fopen("/dev/null", "w");
    int shown = VELQLogRenderFile(sink, "enu", logPath.c_str());
    Check(!anyWritten || shown >= 1, "the written records are shown");
    return 0;
}
