// The run log's writer and reader (platform/sim/run_log.hpp).
#include "platform/sim/run_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "base/fd.hpp"
#include "base/full_io.hpp"
#include "platform/sim/state_file.hpp"

namespace velq::platform::flashsim {

// The run log lives in the state directory beside the flash state files.
std::string RunLogPath(const std::string& root) { return StateDir(root) + "/run.log"; }

namespace runlog {
namespace {

using base::Fd;
using sim::Hex;

struct KindEntry {
    Kind kind;
    std::string_view name;
};
// The single table of kind names: KindName and KindNamed both scan it, so a kind added here is
// both written and read.
constexpr KindEntry kKinds[] = {
    {Kind::Run, "run"},           {Kind::Read, "read"},       {Kind::Erase, "erase"},
    {Kind::Program, "program"},   {Kind::Restore, "restore"}, {Kind::Entry, "entry"},
    {Kind::Geometry, "geometry"}, {Kind::Saved, "saved"},     {Kind::Unerased, "unerased"},
};

struct ProcStat {
    std::string comm;
    long ppid = 0;
    unsigned long long startTicks = 0;
};

// Plain reads only: this runs under the file system boundary's hooks.
std::optional<ProcStat> ReadProcStat(long pid) {
    std::string text;
    // Only the first 4096 bytes of the stat line are read.
    if (sim::ReadStatePrefix("/proc/" + std::to_string(pid) + "/stat", 4096, &text) != sim::ReadResult::Read) {
        return std::nullopt;
    }
    // The name may hold blanks and parentheses: it ends at the last ')'.
    size_t open = text.find('(');
    size_t close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    ProcStat st;
    st.comm = text.substr(open + 1, close - open - 1);
    auto fields = sim::Words(std::string_view(text).substr(close + 1));
    // Fields from the third (state) on: ppid is the 4th, starttime the 22nd.
    if (fields.size() < 20) return std::nullopt;
    auto ppid = sim::ParseDecimal<long>(fields[1]);
    auto ticks = sim::ParseDecimal<unsigned long long>(fields[19]);
    if (!ppid || !ticks) return std::nullopt;
    st.ppid = *ppid;
    st.startTicks = *ticks;
    return st;
}

// A process with pid 812 that started at tick 4530 gives "run 812 4530".
std::string RunLine(const RunIdentity& run) {
    return std::string(KindName(Kind::Run)) + " " + std::to_string(run.pid) + " " + std::to_string(run.startTicks);
}

// Appends a line to the run log, first starting it anew when the log holds
// another run.
void Append(const std::string& root, Kind kind, const std::string& rest) {
    // O_APPEND makes every write land at the end of the file, also after the truncation below.
    // O_NOFOLLOW refuses a symlink at the log path.
    Fd fd(::open(RunLogPath(root).c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return;
    std::string first = RunLine(CurrentRun()) + "\n";
    std::string head(first.size(), '\0');
    // The log's first line must equal this run's header byte for byte. A short file, or a header
    // from another pid or start time, empties the log, so it only ever holds one run.
    ssize_t got = ::pread(fd.Get(), head.data(), head.size(), 0);
    std::string text;
    if (got != static_cast<ssize_t>(head.size()) || head != first) {
        if (::ftruncate(fd.Get(), 0) != 0) return;
        text = first;
    }
    text += std::string(KindName(kind)) + " " + rest + "\n";
    base::WriteFull(fd.Get(), text.data(), text.size());
}

// The rest of the line from `word` on, without trailing blanks.
std::string Rest(std::string_view line, std::string_view word) {
    // word must be a view into line, since its offset is taken from line's data.
    std::string rest(line.substr(static_cast<size_t>(word.data() - line.data())));
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\r')) rest.pop_back();
    return rest;
}

enum class LineKind { Operation, Saved, Damaged, Unknown };
// Operation lines read "KIND DEVICE START LENGTH MICROS NAME". Geometry lines read "geometry
// DEVICE START SIZE OLDSTART OLDSIZE NAME", which puts the name at word 6 instead of 5.
LineKind ParseLine(std::string_view line, Operation* op, std::string* saved) {
    auto words = sim::Words(line);
    if (words.empty()) return LineKind::Unknown;
    auto kind = KindNamed(words[0]);
    if (!kind) return LineKind::Unknown;
    switch (*kind) {
        case Kind::Run:
            return LineKind::Damaged;  // only the first line names the run
        case Kind::Saved:
            if (words.size() < 3) return LineKind::Damaged;
            *saved = std::string(line.substr(static_cast<size_t>(words[2].data() - line.data())));
            return LineKind::Saved;
        case Kind::Read:
        case Kind::Erase:
        case Kind::Program:
        case Kind::Restore:
        case Kind::Entry:
        case Kind::Geometry:
        case Kind::Unerased:
            break;
    }
    const bool geometry = *kind == Kind::Geometry;
    const size_t nameAt = geometry ? 6 : 5;
    // The name word must be present, so a line with nothing after MICROS or OLDSIZE is damaged.
    if (words.size() <= nameAt) return LineKind::Damaged;
    auto device = sim::ParseDecimal<int>(words[1]);
    auto start = sim::ParseNumber(words[2]);
    auto length = sim::ParseNumber(words[3]);
    if (!device || *device < 0 || !start || !length) return LineKind::Damaged;
    op->kind = *kind;
    op->device = *device;
    op->start = *start;
    op->length = *length;
    if (geometry) {
        auto oldStart = sim::ParseNumber(words[4]);
        auto oldSize = sim::ParseNumber(words[5]);
        if (!oldStart || !oldSize) return LineKind::Damaged;
        op->oldStart = *oldStart;
        op->oldSize = *oldSize;
        // Geometry changes carry no device time.
        op->micros = 0;
    } else {
        auto micros = sim::ParseDecimal<uint64_t>(words[4]);
        if (!micros) return LineKind::Damaged;
        op->micros = *micros;
    }
    op->name = Rest(line, words[nameAt]);
    return LineKind::Operation;
}

}  // namespace

std::string_view KindName(Kind kind) {
    for (const auto& entry : kKinds) {
        if (entry.kind == kind) return entry.name;
    }
    // A kind missing from kKinds is named "read".
    return "read";
}

std::optional<Kind> KindNamed(std::string_view name) {
    for (const auto& entry : kKinds) {
        if (entry.name == name) return entry.kind;
    }
    return std::nullopt;
}

bool ChangesFlash(Kind kind) {
    return kind == Kind::Erase || kind == Kind::Program || kind == Kind::Restore || kind == Kind::Entry;
}

bool WritesData(Kind kind) { return kind == Kind::Program || kind == Kind::Restore; }

// Walks up the parent chain through /proc from this process and takes the first process named
// "updater" as the run. If none is found, this process is the run. The result is computed once per
// process. Pairing pid with start ticks keeps a reused pid from matching an older run.
RunIdentity CurrentRun() {
    static const RunIdentity run = [] {
        long self = static_cast<long>(::getpid());
        RunIdentity mine{self, 0};
        // The walk stops at pid 0 or at the first stat that cannot be read.
        for (long pid = self; pid > 0;) {
            auto st = ReadProcStat(pid);
            if (!st) break;
            if (pid == self) mine.startTicks = st->startTicks;
            if (st->comm == "updater") return RunIdentity{pid, st->startTicks};
            pid = st->ppid;
        }
        return mine;
    }();
    return run;
}

void AppendOperation(const std::string& root, Kind kind, const Window& w, uint64_t address, uint64_t length,
                     uint64_t micros) {
    // Address and length are cut to 32 bits before they are formatted.
    Append(root, kind,
           std::to_string(w.index) + " " + Hex(static_cast<uint32_t>(address)) + " " +
               Hex(static_cast<uint32_t>(length)) + " " + std::to_string(micros) + " " + w.name);
}

void AppendGeometry(const std::string& root, const Window& w, uint32_t oldStart, uint32_t oldSize) {
    // Writes the window's new start and size first, then the old ones, matching the geometry order
    // ParseLine reads.
    Append(root, Kind::Geometry,
           std::to_string(w.index) + " " + Hex(w.start) + " " + Hex(w.size) + " " + Hex(oldStart) + " " + Hex(oldSize) +
               " " + w.name);
}

void AppendSaved(const std::string& root, const Window& w, const std::string& path) {
    Append(root, Kind::Saved, std::to_string(w.index) + " " + path);
}

bool Read(const std::string& root, Log* log) {
    std::string text;
    if (sim::ReadStatePrefix(RunLogPath(root), sim::kWholeFile, &text) != sim::ReadResult::Read) return false;
    *log = Log{};
    size_t number = 0;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + at, end - at);
        // When the text does not end in a newline, this moves past its end and ends the loop.
        at = end + 1;
        ++number;
        if (line.empty()) continue;
        if (number == 1) {
            auto words = sim::Words(line);
            bool run = words.size() == 3 && KindNamed(words[0]) == Kind::Run;
            auto pid = run ? sim::ParseDecimal<long>(words[1]) : std::nullopt;
            auto ticks = run ? sim::ParseDecimal<unsigned long long>(words[2]) : std::nullopt;
            if (pid && ticks) {
                log->pid = *pid;
                log->startTicks = *ticks;
                continue;
            }
        }
        Operation op;
        std::string saved;
        switch (ParseLine(line, &op, &saved)) {
            case LineKind::Operation:
                log->operations.push_back(std::move(op));
                break;
            case LineKind::Saved:
                log->saved.push_back(std::move(saved));
                break;
            case LineKind::Damaged:
                log->skipped.push_back(std::to_string(number) + ": " + std::string(line));
                break;
            case LineKind::Unknown:
                log->unknown.push_back(std::to_string(number) + ": " + std::string(line));
                break;
        }
    }
    return true;
}

bool SavedByThisRun(const std::string& root, const std::string& path) {
    Log log;
    if (!Read(root, &log)) return false;
    // Only this run's log counts: another run's backups are not ours.
    const RunIdentity run = CurrentRun();
    // A log whose header names another run, or has no header, counts as not saved.
    if (log.pid != run.pid || log.startTicks != run.startTicks) return false;
    // The path must match a saved entry exactly as written.
    return std::find(log.saved.begin(), log.saved.end(), path) != log.saved.end();
}

}  // namespace runlog
}  // namespace velq::platform::flashsim
