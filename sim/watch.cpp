// velq-sim watch: the live view of an update run, drawn from the records
// the run leaves for the appliance's user interface.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "sim/package.hpp"

namespace velq::sim {
namespace {

struct Record {
    char phase = 0;
    int percent = 0;
    bool operator==(const Record&) const = default;
};

// The start of the progress file: letter, colon, signed number, colon. What
// follows (the blanks of a longer earlier record) does not matter.
std::optional<Record> ReadRecord(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    char buffer[32] = {};
    in.read(buffer, sizeof buffer - 1);
    std::string_view text(buffer, static_cast<size_t>(in.gcount()));
    if (text.size() < 4 || text[0] < 'A' || text[0] > 'Z' || text[1] != ':') return std::nullopt;
    size_t at = 2;
    bool negative = at < text.size() && text[at] == '-';
    if (negative) ++at;
    long value = 0;
    size_t digits = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 6; ++at, ++digits) {
        value = value * 10 + (text[at] - '0');
    }
    if (digits == 0 || at >= text.size() || text[at] != ':') return std::nullopt;
    return Record{text[0], static_cast<int>(negative ? -value : value)};
}

// The user-facing sentence of the message file (key extramsg), if any.
std::string ReadMessage(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("extramsg=")) continue;
        std::string value = line.substr(9);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        return value.substr(0, 200);
    }
    return "";
}

const char* PhaseName(char phase) {
    switch (phase) {
        case 'A': return "analysis";
        case 'P': return "flash";
        case 'C': return "configuration";
        case 'R': return "done";
        default: return "?";
    }
}

// Gone, or a zombie its parent has not reaped yet.
bool Exited(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return ::kill(pid, 0) != 0 && errno == ESRCH;
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() &&
           (stat[paren + 2] == 'Z' || stat[paren + 2] == 'X');
}

std::string Line(const Record& r, const std::string& message) {
    char text[160];
    if (r.percent < 0 || (r.phase == 'R' && r.percent == 0)) {
        std::snprintf(text, sizeof text, "%c %-13s  finished, exit status %d", r.phase, PhaseName(r.phase),
                      -r.percent);
    } else {
        int filled = std::min(r.percent, 100) * 40 / 100;
        std::string bar = std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(40 - filled), '.');
        std::snprintf(text, sizeof text, "%c %-13s [%s] %3d%%", r.phase, PhaseName(r.phase), bar.c_str(),
                      r.percent);
    }
    return message.empty() ? text : std::string(text) + "  " + message;
}

struct FileStamp {
    bool exists = false;
    struct timespec mtime {};
    off_t size = 0;
    bool operator==(const FileStamp& o) const {
        return exists == o.exists && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
               size == o.size;
    }
};

FileStamp Stamp(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return {true, st.st_mtim, st.st_size};
}

}  // namespace

int WatchProgress(const std::string& root, const WatchOptions& o) {
    const std::string progressPath = root + "/tmp/update.progress";
    const std::string messagePath = root + "/tmp/update.message";
    const bool terminal = ::isatty(STDOUT_FILENO) != 0;
    // Without a process to follow, a record left by an earlier run is not
    // this run's end: wait for the file to change first.
    const FileStamp before = Stamp(progressPath);
    const std::optional<Record> old = ReadRecord(progressPath);
    bool started = o.pid > 0;
    std::string shown;
    std::optional<Record> last;
    for (;;) {
        bool exited = o.pid > 0 && Exited(o.pid);
        if (!started && (!(Stamp(progressPath) == before) || ReadRecord(progressPath) != old)) started = true;
        std::optional<Record> record = ReadRecord(progressPath);
        if (started && record) {
            std::string line = Line(*record, ReadMessage(messagePath));
            if (line != shown) {
                if (terminal) {
                    std::printf("\r\033[K%s", line.c_str());
                } else {
                    std::printf("%s\n", line.c_str());
                }
                std::fflush(stdout);
                shown = line;
            }
            last = record;
        }
        bool final = last && (last->percent < 0 || (last->phase == 'R' && last->percent == 0));
        if (exited || (o.pid <= 0 && final)) break;
        ::usleep(static_cast<useconds_t>(o.intervalMs) * 1000);
    }
    if (terminal && !shown.empty()) std::printf("\n");
    if (!last) {
        std::printf("no progress record was written\n");
        return 1;
    }
    return last->percent <= 0 ? -last->percent : 1;
}

}  // namespace velq::sim
