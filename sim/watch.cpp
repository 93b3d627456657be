// velq-sim watch: the live view of an update run, drawn from the records
// the run leaves for the appliance's user interface.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/package.hpp"
#include "updater/update_log_lines.hpp"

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
        case 'A':
            return "analysis";
        case 'P':
            return "flash";
        case 'C':
            return "configuration";
        case 'R':
            return "done";
        default:
            return "?";
    }
}

// Gone, or a zombie its parent has not reaped yet.
bool Exited(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return ::kill(pid, 0) != 0 && errno == ESRCH;
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && (stat[paren + 2] == 'Z' || stat[paren + 2] == 'X');
}

std::string Bar(int percent) {
    int filled = std::clamp(percent, 0, 100) * 40 / 100;
    return "[" + std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(40 - filled), '.') +
           "]";
}

// A running phase is drawn at 99% at most: only the next phase or the
// run's result completes it, and a phase that failed was never whole.
std::string Line(const Record& r, const std::string& message) {
    char text[160];
    int percent = std::min(r.percent, 99);
    std::snprintf(text, sizeof text, "%c %-13s %s %3d%%", r.phase, PhaseName(r.phase), Bar(percent).c_str(), percent);
    return message.empty() ? text : std::string(text) + "  " + message;
}

bool IsFinal(const Record& r) { return r.percent < 0 || (r.phase == 'R' && r.percent == 0); }

// The texts of the update log's lines ("time<TAB>text") of its last run.
std::vector<std::string> LastRunLog(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        size_t tab = line.find('\t');
        std::string text = tab == std::string::npos ? line : line.substr(tab + 1);
        if (text == velq::updatelog::kStart) lines.clear();
        lines.push_back(text);
    }
    return lines;
}

bool HasLine(const std::vector<std::string>& lines, std::string_view prefix) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(prefix); });
}

enum class Tone { Good, Warning, Bad };

struct Outcome {
    const char* words;
    Tone tone;
};

// What the final record and the run's update log say about the board.
// Statuses 17 and 20 in the flash or configuration phase come after the
// write began (and 25 there: an image that reached the flash other than
// signed), and the run rolls back unless it is a group update (which
// skips the analysis and so logs no "Upgrade from version" line) or the
// roll-back says it is incomplete. Every other failure in the analysis
// phase, or in the flash phase before the write, leaves the flash as it
// was.
Outcome Judge(const Record& final, const std::vector<std::string>& runLog) {
    if (final.phase == 'R' && final.percent == 0) return {"updated", Tone::Good};
    int status = -final.percent;
    if (HasLine(runLog, velq::updatelog::kRollBackIncomplete)) {
        return {"failed and NOT rolled back: the board needs help", Tone::Bad};
    }
    bool writeBegan = (status == 17 || status == 20 || status == 25) && (final.phase == 'P' || final.phase == 'C');
    if (writeBegan) {
        if (!HasLine(runLog, velq::updatelog::kUpgradeFrom)) return {"failed, not rolled back", Tone::Bad};
        return {"failed and rolled back", Tone::Warning};
    }
    if (final.phase == 'A' || final.phase == 'P') return {"failed, the flash was not changed", Tone::Warning};
    return {"failed, not rolled back", Tone::Bad};
}

const char* Colour(Tone tone) {
    switch (tone) {
        case Tone::Good:
            return "\033[1;32m";
        case Tone::Warning:
            return "\033[1;33m";
        case Tone::Bad:
            return "\033[1;31m";
    }
    return "";
}

// The closing lines: the outcome in words, then the run's last log line.
void ShowOutcome(const Record& final, const std::string& logPath, bool terminal) {
    std::vector<std::string> runLog = LastRunLog(logPath);
    Outcome outcome = Judge(final, runLog);
    char head[96];
    std::snprintf(head, sizeof head, "%c %-13s ", final.phase, PhaseName(final.phase));
    std::string start = head;
    if (final.phase == 'R' && final.percent == 0) start += Bar(100) + " 100%  ";
    std::string words = outcome.words;
    if (final.percent < 0) words += " (exit status " + std::to_string(-final.percent) + ")";
    if (terminal) {
        std::printf("%s%s%s\033[0m\n", start.c_str(), Colour(outcome.tone), words.c_str());
    } else {
        std::printf("%s%s\n", start.c_str(), words.c_str());
    }
    if (!runLog.empty()) std::printf("update log: %s\n", runLog.back().c_str());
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
        if (started && record) last = record;
        if (started && record && !IsFinal(*record)) {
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
        }
        // With a process to follow, a final record may still be an earlier
        // run's: only the process's end is the end.
        if (exited || (o.pid <= 0 && last && IsFinal(*last))) break;
        ::usleep(static_cast<useconds_t>(o.intervalMs) * 1000);
    }
    // The last drawn line stays: it shows where the run stopped.
    if (terminal && !shown.empty()) std::printf("\n");
    if (!last) {
        std::printf("no progress record was written\n");
        return 1;
    }
    if (!IsFinal(*last)) {
        std::printf("the run ended without a final record (last: %c:%d)\n", last->phase, last->percent);
        return 1;
    }
    ShowOutcome(*last, root + "/var/log/velqupdate.log", terminal);
    return -last->percent;
}

}  // namespace velq::sim
