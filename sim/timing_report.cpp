#include "sim/timing_report.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string_view>

#include "platform/sim/device_time.hpp"
#include "platform/sim/flash_state.hpp"
#include "platform/sim/state_file.hpp"
#include "sim/board_minimum.hpp"

namespace velq::sim::timing {
namespace {

namespace fs = platform::flashsim;
namespace state = platform::sim;

// The partitions without which the board does not boot, by the window names
// every board layout gives them (sim/flash_tools.cpp).
struct BootPartition {
    const char* partition;
    const char* window;
};
constexpr BootPartition kBootPartitions[] = {{"kernel", "zImage"}, {"ramdisk", "rd.gz"}};

bool Changes(const std::string& kind) {
    return kind == "erase" || kind == "program" || kind == "restore" || kind == "entry";
}

bool Writes(const std::string& kind) { return kind == "program" || kind == "restore"; }

// "KIND DEVICE START LENGTH MICROSECONDS NAME" or
// "geometry DEVICE START SIZE OLDSTART OLDSIZE NAME"; "saved DEVICE PATH"
// lines only serve the dd and are known but not operations.
enum class LineKind { Operation, Known, Damaged, Unknown };
LineKind ParseLine(std::string_view line, Operation* op) {
    auto words = state::Words(line);
    if (words.empty()) return LineKind::Unknown;
    std::string kind(words[0]);
    if (kind == "saved") return words.size() >= 3 ? LineKind::Known : LineKind::Damaged;
    bool geometry = kind == "geometry";
    if (kind == "run") return LineKind::Damaged;  // only the first line names the run
    if (!geometry && kind != "read" && kind != "erase" && kind != "program" && kind != "restore" && kind != "entry") {
        return LineKind::Unknown;
    }
    const size_t nameAt = geometry ? 6 : 5;
    if (words.size() <= nameAt) return LineKind::Damaged;
    auto device = state::ParseDecimal<int>(words[1]);
    auto start = state::ParseNumber(words[2]);
    auto length = state::ParseNumber(words[3]);
    if (!device || *device < 0 || !start || !length) return LineKind::Damaged;
    op->kind = kind;
    op->device = *device;
    op->start = *start;
    op->length = *length;
    if (geometry) {
        auto oldStart = state::ParseNumber(words[4]);
        auto oldSize = state::ParseNumber(words[5]);
        if (!oldStart || !oldSize) return LineKind::Damaged;
        op->oldStart = *oldStart;
        op->oldSize = *oldSize;
        op->micros = 0;
    } else {
        auto micros = state::ParseDecimal<uint64_t>(words[4]);
        if (!micros) return LineKind::Damaged;
        op->micros = *micros;
    }
    op->name = std::string(line.substr(static_cast<size_t>(words[nameAt].data() - line.data())));
    while (!op->name.empty() && (op->name.back() == ' ' || op->name.back() == '\r')) op->name.pop_back();
    return LineKind::Operation;
}

std::string Fixed(uint64_t micros, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, static_cast<double>(micros) / 1e6);
    return text;
}

}  // namespace

const char* PhaseName(Phase phase) {
    switch (phase) {
        case Phase::Backup:
            return "backup";
        case Phase::Erase:
            return "erase";
        case Phase::Program:
            return "program";
        case Phase::Verify:
            return "verify";
        case Phase::Directory:
            return "directory";
        case Phase::RollBack:
            return "roll-back";
    }
    return "?";
}

bool ReadRunLog(const std::string& root, RunLog* log) {
    std::string text;
    if (state::ReadStatePrefix(fs::RunLogPath(root), state::kWholeFile, &text) != state::ReadResult::Read) {
        return false;
    }
    *log = RunLog{};
    size_t number = 0;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + at, end - at);
        at = end + 1;
        ++number;
        if (line.empty()) continue;
        if (number == 1) {
            auto words = state::Words(line);
            auto pid = words.size() == 3 && words[0] == "run" ? state::ParseDecimal<long>(words[1]) : std::nullopt;
            auto ticks = words.size() == 3 ? state::ParseDecimal<unsigned long long>(words[2]) : std::nullopt;
            if (pid && ticks) {
                log->pid = *pid;
                log->startTicks = *ticks;
                continue;
            }
        }
        Operation op;
        switch (ParseLine(line, &op)) {
            case LineKind::Operation:
                log->operations.push_back(std::move(op));
                break;
            case LineKind::Known:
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

Report Analyse(const RunLog& log, const fs::Config& config) {
    const auto& ops = log.operations;
    const size_t n = ops.size();
    size_t firstChange = n;
    for (size_t i = 0; i < n && firstChange == n; ++i) {
        if (Changes(ops[i].kind)) firstChange = i;
    }
    size_t rollBack = n;
    for (size_t i = 0; i < n; ++i) {
        if (ops[i].kind != "restore") continue;
        rollBack = i;
        for (size_t j = i; j-- > 0;) {
            if (ops[j].kind == "erase" && ops[j].device == ops[i].device) {
                rollBack = j;
                break;
            }
        }
        // A partition is put back entry first, then its geometry, then its
        // flash: those belong to the roll-back too. A write step always sets
        // its geometry first, so the walk stops at the last one's.
        if (rollBack > 0 && ops[rollBack - 1].kind == "geometry" && ops[rollBack - 1].device == ops[rollBack].device) {
            --rollBack;
        }
        while (rollBack > 0 && ops[rollBack - 1].kind == "entry") --rollBack;
        break;
    }
    Report report;
    std::vector<uint64_t> startsAt(n);
    for (size_t i = 0; i < n; ++i) {
        const Operation& op = ops[i];
        Phase phase = Phase::Directory;  // entries, and geometry at no cost
        if (i >= rollBack) {
            phase = Phase::RollBack;
        } else if (op.kind == "read") {
            phase = i < firstChange ? Phase::Backup : Phase::Verify;
        } else if (op.kind == "erase") {
            phase = Phase::Erase;
        } else if (op.kind == "program") {
            phase = Phase::Program;
        }
        report.phases.push_back(phase);
        startsAt[i] = report.totalMicros;
        report.phaseMicros[static_cast<size_t>(phase)] += op.micros;
        report.totalMicros += op.micros;
    }
    for (const auto& boot : kBootPartitions) {
        NoBootWindow window{boot.partition, boot.window};
        const fs::Window* w = nullptr;
        for (const auto& candidate : config.windows) {
            if (candidate.name == boot.window) w = &candidate;
        }
        if (w == nullptr) continue;
        // Its old content is gone at the first erase or write of the flash
        // it held before the run (a neighbour that grew may be first); its
        // new content is there at the end of its last write.
        uint64_t oldStart = w->start, oldSize = w->size;
        for (const auto& op : ops) {
            if (op.kind == "geometry" && op.device == w->index) {
                oldStart = op.oldStart;
                oldSize = op.oldSize;
                break;
            }
        }
        bool written = false;
        for (size_t i = 0; i < n; ++i) {
            const Operation& op = ops[i];
            if (op.kind != "erase" && !Writes(op.kind)) continue;
            bool own = op.device == w->index;
            bool overlaps = op.start < oldStart + oldSize && oldStart < uint64_t{op.start} + op.length;
            if (!own && !overlaps) continue;
            if (!window.touched) window.from = startsAt[i];
            window.touched = true;
            if (!own) continue;
            if (Writes(op.kind)) {
                written = true;
                window.to = startsAt[i] + op.micros;
                window.open = false;
            } else {
                window.open = true;
            }
        }
        // Not written again after its flash was erased: it stays without
        // content.
        if (window.touched && (window.open || !written)) {
            window.open = true;
            window.to = report.totalMicros;
        }
        report.noBoot.push_back(window);
    }
    return report;
}

std::string Seconds(uint64_t micros, int decimals) { return Fixed(micros, decimals) + " s"; }

std::string SummaryLines(const Report& report, std::optional<uint64_t> minimumMicros) {
    std::string text = "projected board time: " + Seconds(report.totalMicros);
    const bool rolledBack = report.phaseMicros[static_cast<size_t>(Phase::RollBack)] > 0;
    if (minimumMicros && rolledBack) {
        // A ratio to a package that was not installed would mean nothing.
        text += " (rolled back; the package's physical minimum " + Seconds(*minimumMicros) + ")";
    } else if (minimumMicros) {
        text += " (physical minimum " + Seconds(*minimumMicros);
        if (*minimumMicros > 0) {
            char ratio[32];
            std::snprintf(ratio, sizeof ratio, "%.2fx",
                          static_cast<double>(report.totalMicros) / static_cast<double>(*minimumMicros));
            text += std::string(", ") + ratio;
        }
        text += ")";
    }
    text += "\nno-boot window: ";
    bool any = false;
    for (size_t i = 0; i < report.noBoot.size(); ++i) {
        const NoBootWindow& w = report.noBoot[i];
        text += (i == 0 ? "" : ", ") + w.partition + " ";
        if (!w.touched) {
            text += "not written";
            continue;
        }
        any = true;
        text += Seconds(w.to - w.from) + (w.open ? " and still without content at the end" : "");
    }
    text += any ? " (power lost then: the board does not boot)\n" : "\n";
    return text;
}

int TimingCommand(const std::string& root, const TimingOptions& options) {
    const std::string& packageDir = options.packageDir;
    const std::string& before = options.before;
    RunLog log;
    if (!ReadRunLog(root, &log)) {
        std::fprintf(stderr, "velq-sim timing: no run log in %s (no update ran since velq-sim init)\n",
                     fs::RunLogPath(root).c_str());
        return 1;
    }
    std::vector<std::string> skipped = log.skipped;
    skipped.insert(skipped.end(), log.unknown.begin(), log.unknown.end());
    for (const auto& line : skipped) {
        std::fprintf(stderr, "velq-sim timing: %s:%s: damaged line skipped\n", fs::RunLogPath(root).c_str(),
                     line.c_str());
    }
    fs::Config config;
    std::string error;
    if (!fs::LoadConfig(root, &config, &error)) {
        std::fprintf(stderr, "velq-sim timing: %s\n", error.c_str());
        return 1;
    }
    std::optional<uint64_t> minimum;
    if (!packageDir.empty()) {
        Minimum m;
        bool ok = false;
        if (before.empty()) {
            ok = PackageMinimum(root, packageDir, &m, &error);
        } else {
            // The windows as they were before the run: each moved window's
            // first recorded place.
            std::set<int> seen;
            for (const auto& op : log.operations) {
                fs::Window* w =
                    op.kind == "geometry" && seen.insert(op.device).second ? config.Find(op.device) : nullptr;
                if (w != nullptr) {
                    w->start = op.oldStart;
                    w->size = op.oldSize;
                }
            }
            std::ifstream in(before, std::ios::binary);
            std::string chip((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (!in.good() && !in.eof()) {
                error = "cannot read " + before + ": " + std::strerror(errno);
            } else if (chip.size() != config.size) {
                error = before + " is not a chip image of this appliance (size)";
            } else {
                ok = PackageMinimum(config, chip, packageDir, &m, &error);
            }
        }
        if (!ok) {
            std::fprintf(stderr, "velq-sim timing: %s\n", error.c_str());
            return 1;
        }
        minimum = m.micros;
        std::string images;
        for (const auto& image : m.images) images += (images.empty() ? "" : ", ") + image;
        std::printf("physical minimum of the package: %s, %llu erase blocks, %llu bytes (%s)\n",
                    Seconds(m.micros, 3).c_str(), static_cast<unsigned long long>(m.blocks),
                    static_cast<unsigned long long>(m.bytes), images.empty() ? "no image changes" : images.c_str());
    }
    fs::Config now;
    fs::LoadConfig(root, &now, nullptr);
    Report report = Analyse(log, now);
    if (config.kind == fs::Kind::Nor) {
        std::printf(
            "device time of the last run (NOR: %u us per erase block, %u bytes/s programmed, %u bytes/s read)\n",
            config.eraseTime, config.programRate, config.readRate);
    } else {
        std::printf("device time of the last run (M-Systems flash disk: no timing model, every time is 0)\n");
    }
    std::printf("%-12s %12s\n", "phase", "seconds");
    for (size_t p = 0; p < kPhases; ++p) {
        std::printf("%-12s %12s\n", PhaseName(static_cast<Phase>(p)), Fixed(report.phaseMicros[p], 3).c_str());
    }
    std::printf("%-12s %12s\n", "total", Fixed(report.totalMicros, 3).c_str());
    std::printf("\nwithout old or new content (device clock from the run's start)\n");
    for (const auto& w : report.noBoot) {
        std::string name = w.partition + " (" + w.window + ")";
        if (!w.touched) {
            std::printf("%-18s not written\n", name.c_str());
        } else {
            std::printf("%-18s from %s to %s: %s%s\n", name.c_str(), Seconds(w.from, 3).c_str(),
                        Seconds(w.to, 3).c_str(), Seconds(w.to - w.from, 3).c_str(),
                        w.open ? " (still without content at the end of the run)" : "");
        }
    }
    if (config.kind == fs::Kind::Nor) {
        std::printf("\n%s", SummaryLines(report, minimum).c_str());
    } else {
        std::printf(
            "\nprojected board time: no timing model for M-Systems flash disks\n"
            "no-boot window: not modelled on M-Systems flash disks\n");
    }
    return 0;
}

}  // namespace velq::sim::timing
