// `velq-sim timing`'s analysis of the run log (phases, no-boot windows) and
// the report it prints; its command line is read by velq-sim's command table.
#include "sim/timing_report.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string_view>
#include <tuple>

#include "platform/sim/device_time.hpp"
#include "platform/sim/flash_state.hpp"
#include "sim/board_minimum.hpp"

namespace velq::sim::timing {
namespace {

namespace fs = platform::flashsim;
namespace runlog = platform::flashsim::runlog;

// The partitions without which the board does not boot, by the window names
// every board layout gives them (sim/flash_tools.cpp).
struct BootPartition {
    const char* partition;
    const char* window;
};
constexpr BootPartition kBootPartitions[] = {{"kernel", "zImage"}, {"ramdisk", "rd.gz"}};
constexpr std::string_view kDirectoryWindow = "FIS Directory";

using runlog::Kind;

// The phase of an operation before the roll-back: entries, and geometry at
// no cost, are the directory's.
Phase PhaseOf(Kind kind, bool beforeFirstChange) {
    switch (kind) {
        case Kind::Read:
            return beforeFirstChange ? Phase::Backup : Phase::Verify;
        case Kind::Erase:
            return Phase::Erase;
        case Kind::Program:
            return Phase::Program;
        case Kind::Restore:
        case Kind::Entry:
        case Kind::Geometry:
        case Kind::Run:
        case Kind::Saved:
        case Kind::Unerased:
            break;
    }
    return Phase::Directory;
}

// A window's in-place floor: what opened it when another partition's write
// did, each of its own erases and programs once (a retry repeats work the
// window did not need), and the entry rewrite that closed it.
uint64_t FloorOf(const std::vector<Operation>& ops, const NoBootWindow& window, int device) {
    const size_t last = std::min(window.lastOp, ops.size() - 1);
    uint64_t micros = 0;
    if (ops[window.firstOp].device != device) micros += ops[window.firstOp].micros;
    std::set<std::tuple<Kind, uint32_t, uint32_t>> seen;
    for (size_t i = window.firstOp; i <= last; ++i) {
        const Operation& op = ops[i];
        if (op.device != device || (op.kind != Kind::Erase && op.kind != Kind::Program)) continue;
        if (seen.insert({op.kind, op.start, op.length}).second) micros += op.micros;
    }
    if (!window.open && ops[last].kind == Kind::Entry) micros += ops[last].micros;
    return micros;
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

Report Analyse(const RunLog& log, const fs::Config& config) {
    const auto& ops = log.operations;
    const size_t n = ops.size();
    size_t firstChange = n;
    for (size_t i = 0; i < n && firstChange == n; ++i) {
        if (runlog::ChangesFlash(ops[i].kind)) firstChange = i;
    }
    size_t rollBack = n;
    for (size_t i = 0; i < n; ++i) {
        if (ops[i].kind != Kind::Restore) continue;
        rollBack = i;
        for (size_t j = i; j-- > 0;) {
            if (ops[j].kind == Kind::Erase && ops[j].device == ops[i].device) {
                rollBack = j;
                break;
            }
        }
        // A partition is put back entry first, then its geometry, then its
        // flash: those belong to the roll-back too. A write step always sets
        // its geometry first, so the walk stops at the last one's.
        if (rollBack > 0 && ops[rollBack - 1].kind == Kind::Geometry &&
            ops[rollBack - 1].device == ops[rollBack].device) {
            --rollBack;
        }
        while (rollBack > 0 && ops[rollBack - 1].kind == Kind::Entry) --rollBack;
        break;
    }
    Report report;
    std::vector<uint64_t> startsAt(n);
    for (size_t i = 0; i < n; ++i) {
        const Operation& op = ops[i];
        Phase phase = i >= rollBack ? Phase::RollBack : PhaseOf(op.kind, i < firstChange);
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
        // new content can be loaded once its last write is done and, when
        // the partition moved or changed size, the directory entry
        // rewritten right after it names its new place.
        uint64_t oldStart = w->start, oldSize = w->size;
        bool moved = false;  // its entry must name a new place or size
        for (const auto& op : ops) {
            if (op.kind == Kind::Geometry && op.device == w->index) {
                oldStart = op.oldStart;
                oldSize = op.oldSize;
                moved = op.start != op.oldStart || op.length != op.oldSize;
                break;
            }
        }
        bool written = false;
        for (size_t i = 0; i < n; ++i) {
            const Operation& op = ops[i];
            if (op.kind != Kind::Erase && !runlog::WritesData(op.kind)) continue;
            bool own = op.device == w->index;
            bool overlaps = op.start < oldStart + oldSize && oldStart < uint64_t{op.start} + op.length;
            if (!own && !overlaps) continue;
            if (!window.touched) {
                window.from = startsAt[i];
                window.firstOp = i;
            }
            window.touched = true;
            if (!own) continue;
            if (runlog::WritesData(op.kind)) {
                written = true;
                window.to = startsAt[i] + op.micros;
                window.lastOp = i;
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
            window.lastOp = n;
        } else if (window.touched && moved) {
            for (size_t i = window.lastOp + 1; i < n; ++i) {
                if (ops[i].kind == Kind::Entry) {
                    window.to = startsAt[i] + ops[i].micros;
                    window.lastOp = i;
                    break;
                }
                if (ops[i].kind != Kind::Read && ops[i].kind != Kind::Unerased) break;
            }
        }
        if (window.touched) window.floorMicros = FloorOf(ops, window, w->index);
        report.noBoot.push_back(window);
    }
    // While the driver rewrites the directory block (after reading it), or
    // the directory partition is erased and written whole (a repair), the
    // boot loader finds no image at all.
    for (size_t i = 0; i < n; ++i) {
        const Operation& op = ops[i];
        if (op.kind == Kind::Entry) {
            const uint64_t read = fs::ReadMicros(config, config.eraseSize);
            report.directoryRewrites.push_back(
                {i, i, startsAt[i] + std::min(read, op.micros), startsAt[i] + op.micros});
            continue;
        }
        // An M-Systems disk keeps its partition table apart from the data.
        if (op.kind != Kind::Erase || op.name != kDirectoryWindow || config.kind != fs::Kind::Nor) continue;
        DirectoryRewrite whole{i, n, startsAt[i], report.totalMicros};
        for (size_t j = i + 1; j < n; ++j) {
            if (runlog::WritesData(ops[j].kind) && ops[j].device == op.device) {
                whole.lastOp = j;
                whole.to = startsAt[j] + ops[j].micros;
                break;
            }
        }
        report.directoryRewrites.push_back(whole);
    }
    // The board time a cut would leave a board that cannot boot: the union
    // of those intervals.
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    for (const auto& w : report.noBoot) {
        if (w.touched) spans.emplace_back(w.from, w.to);
    }
    for (const auto& d : report.directoryRewrites) spans.emplace_back(d.from, d.to);
    std::sort(spans.begin(), spans.end());
    uint64_t reached = 0;
    for (auto [from, to] : spans) {
        from = std::max(from, reached);
        if (to > from) report.exposedMicros += to - from;
        reached = std::max(reached, to);
    }
    return report;
}

std::string Seconds(uint64_t micros, int decimals) { return Fixed(micros, decimals) + " s"; }

std::string ExposureText(const Report& report) {
    char share[32];
    const double percent = report.totalMicros == 0 ? 0.0
                                                   : 100.0 * static_cast<double>(report.exposedMicros) /
                                                         static_cast<double>(report.totalMicros);
    std::snprintf(share, sizeof share, "%.1f%%", percent);
    return std::string(share) + " of the board time (" + Seconds(report.exposedMicros) + " of " +
           Seconds(report.totalMicros) + "), the kernel's, the ramdisk's and " +
           std::to_string(report.directoryRewrites.size()) + " directory rewrites' windows together";
}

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
    text += "exposed to a power cut: " + ExposureText(report) + "\n";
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
                    op.kind == Kind::Geometry && seen.insert(op.device).second ? config.Find(op.device) : nullptr;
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
            std::printf("%-18s from %s to %s: %s, in-place floor %s%s\n", name.c_str(), Seconds(w.from, 3).c_str(),
                        Seconds(w.to, 3).c_str(), Seconds(w.to - w.from, 3).c_str(), Seconds(w.floorMicros, 3).c_str(),
                        w.open ? " (still without content at the end of the run)" : "");
        }
    }
    uint64_t directoryMicros = 0;
    for (const auto& d : report.directoryRewrites) directoryMicros += d.to - d.from;
    std::printf("%-18s %zu rewrites of its block: %s\n", "FIS directory", report.directoryRewrites.size(),
                Seconds(directoryMicros, 3).c_str());
    for (const auto& d : report.directoryRewrites) {
        std::printf("%-18s from %s to %s: %s\n", "", Seconds(d.from, 3).c_str(), Seconds(d.to, 3).c_str(),
                    Seconds(d.to - d.from, 3).c_str());
    }
    if (config.kind == fs::Kind::Nor) {
        std::printf("\n%s", SummaryLines(report, minimum).c_str());
    } else {
        std::printf(
            "\nprojected board time: no timing model for M-Systems flash disks\n"
            "no-boot window: not modelled on M-Systems flash disks\n"
            "exposed to a power cut: not modelled on M-Systems flash disks\n");
    }
    return 0;
}

}  // namespace velq::sim::timing
