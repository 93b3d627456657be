// Reads what `velq-sim map` draws: the flash state, check's findings, the
// FIS directory's data lengths and the last run from the run log.
#include "sim/flash_map_model.hpp"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/sim/run_log.hpp"
#include "sim/flash_tools.hpp"
#include "sim/package.hpp"
#include "velq/mtd.h"

namespace velq::sim::flashmap {
namespace {

namespace runlog = platform::flashsim::runlog;

// sim/run.log through the one reader of it: kinds this map does not know
// are left alone, lines of a known kind that cannot be read are counted.
RunRecord ReadRunRecord(const std::string& root) {
    // An unreadable log returns this default record with present false and no devices, so callers
    // test present before trusting any count.
    RunRecord run;
    runlog::Log log;
    if (!runlog::Read(root, &log)) return run;
    run.present = true;
    run.pid = log.pid;
    run.damaged = log.skipped.size();
    // operations also counts Read operations, although the loop below gives them no device entry.
    run.operations = log.operations.size();
    for (const runlog::Operation& op : log.operations) {
        // A device that was only read gets no DeviceRun, so its partition is drawn as untouched.
        if (op.kind == runlog::Kind::Read) continue;
        DeviceRun& d = run.devices[op.device];
        // The end is computed in 64 bits: start 0xFFFF0000 with length 0x10000 gives 0x100000000
        // instead of wrapping to zero.
        const Range range{op.start, uint64_t{op.start} + op.length};
        switch (op.kind) {
            case runlog::Kind::Geometry:
                // Only the first geometry line keeps the old layout, while every later one
                // overwrites the new start and size. A window moved from A to B and then to C
                // therefore reads as moved from A to C.
                if (!d.geometry) {
                    d.geometry = true;
                    d.oldStart = op.oldStart;
                    d.oldSize = op.oldSize;
                }
                d.newStart = op.start;
                d.newSize = op.length;
                break;
            case runlog::Kind::Erase:
                d.erased.push_back(range);
                break;
            // A roll-back's copy of a backup back onto its partition programs it too.
            case runlog::Kind::Program:
            case runlog::Kind::Restore:
                d.programmed.push_back(range);
                break;
            case runlog::Kind::Entry:
                ++d.entries;
                break;
            // Listed only so that the switch names every kind; Read never reaches it because of
            // the skip above.
            case runlog::Kind::Read:
            case runlog::Kind::Run:
            case runlog::Kind::Saved:
            case runlog::Kind::Unerased:
                break;
        }
    }
    return run;
}

// Windows that overlap go on rows of their own, in address order.
size_t AssignRows(const fs::Config& c, std::vector<Partition>& parts) {
    // The chip end is kept in 64 bits: base 0xFF800000 plus size 0x800000 is 0x100000000.
    const uint64_t chipEnd = uint64_t{c.base} + c.size;
    std::vector<Partition*> onChip;
    for (auto& p : parts) {
        uint64_t from = p.window->start, to = uint64_t{p.window->start} + p.window->size;
        // Only nonzero windows that overlap a nonzero chip are given a row; every other partition
        // keeps the row it already had.
        if (c.size > 0 && p.window->size > 0 && to > c.base && from < chipEnd) onChip.push_back(&p);
    }
    // A stable sort keeps windows with the same start in device order, so they take rows in that
    // order.
    std::stable_sort(onChip.begin(), onChip.end(),
                     [](const Partition* a, const Partition* b) { return a->window->start < b->window->start; });
    std::vector<uint64_t> rowEnds;
    for (Partition* p : onChip) {
        size_t row = 0;
        while (row < rowEnds.size() && rowEnds[row] > p->window->start) ++row;
        if (row == rowEnds.size()) rowEnds.push_back(0);
        rowEnds[row] = uint64_t{p->window->start} + p->window->size;
        p->row = static_cast<int>(row);
    }
    // Always at least one row, so a chip with no partitions on it still draws a bar.
    return std::max<size_t>(rowEnds.size(), 1);
}

std::vector<Range> Unused(const fs::Config& c, const std::vector<Partition>& parts) {
    const uint64_t chipEnd = uint64_t{c.base} + c.size;
    std::vector<Range> covered;
    for (const Partition& p : parts) {
        // Partitions without a row lie off the chip, so this depends on AssignRows having run
        // first.
        if (p.row < 0) continue;
        covered.push_back({std::max<uint64_t>(p.window->start, c.base),
                           std::min<uint64_t>(uint64_t{p.window->start} + p.window->size, chipEnd)});
    }
    std::vector<Range> unused;
    uint64_t cursor = c.base;
    // Every gap before a merged range is unused. For a chip 0–0x100 with coverage 0x10–0x20 and
    // 0x40–0x100, the result is 0–0x10 and 0x20–0x40.
    for (const Range& r : Merged(covered)) {
        if (r.from > cursor) unused.push_back({cursor, r.from});
        cursor = std::max(cursor, r.to);
    }
    if (cursor < chipEnd) unused.push_back({cursor, chipEnd});
    return unused;
}

}  // namespace

std::vector<Range> Merged(std::vector<Range> ranges) {
    std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.from < b.from; });
    std::vector<Range> out;
    for (const Range& r : ranges) {
        // Empty or inverted ranges are dropped.
        if (r.to <= r.from) continue;
        // Touching ranges join as well: 0–0x10 and 0x10–0x20 become 0–0x20.
        if (!out.empty() && r.from <= out.back().to) {
            out.back().to = std::max(out.back().to, r.to);
        } else {
            out.push_back(r);
        }
    }
    return out;
}

// Expects the output of Merged, because overlapping input ranges would be counted twice.
uint64_t Bytes(const std::vector<Range>& merged) {
    uint64_t total = 0;
    for (const Range& r : merged) total += r.to - r.from;
    return total;
}

std::vector<int> NamedDevices(const fs::Config& c, const std::string& finding) {
    // Lower-cases ASCII letters only, with no dependence on the locale.
    auto lower = [](std::string text) {
        std::transform(text.begin(), text.end(), text.begin(),
                       [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; });
        return text;
    };
    std::string text = lower(finding);
    std::vector<int> devices;
    for (const auto& w : c.windows) {
        // A finding names a window when it contains the window's label, or on NOR the "FIS entry
        // [name]" text that Check writes; both sides are compared in lower case.
        if (text.find(lower(fs::Label(w))) != std::string::npos ||
            (c.kind == fs::Kind::Nor && text.find("fis entry [" + lower(w.name) + "]") != std::string::npos)) {
            devices.push_back(w.index);
        }
    }
    // An empty result marks the finding as chip-wide.
    return devices;
}

bool ReadModel(const std::string& root, FlashModel* m, std::string* error) {
    if (!fs::LoadConfig(root, &m->config, error)) return false;
    // Check reconciles and stores, which can change the saved state, so the config is loaded a
    // second time.
    m->findings = flash::Check(root);
    // check brings chip and state into agreement: draw what it judged.
    if (!fs::LoadConfig(root, &m->config, error)) return false;
    // parts keep pointers into m->config.windows and m->run.devices. Neither may be reloaded or
    // reassigned after the loop below, or those pointers dangle.
    const fs::Config& c = m->config;
    std::vector<FIS_ENTRY> entries;
    if (c.kind == fs::Kind::Nor && c.fisDevice >= 0) {
        std::string why;  // check reports a directory that cannot be read
        // A directory that cannot be read leaves entries empty, so the data lengths come from the
        // state alone.
        if (auto read = ReadFisDirectory(root, &why)) entries = std::move(*read);
    }
    m->run = ReadRunRecord(root);
    for (const auto& w : c.windows) {
        Partition p;
        p.window = &w;
        p.dataLength = w.dataLength;
        // Colours repeat every kPaletteSize device indexes.
        p.colour = static_cast<size_t>(w.index) % kPaletteSize;
        // On a NOR board the boot loader knows the data length from the
        // directory entry of the same name.
        for (const auto& e : entries) {
            // szName may fill its field with no terminator, and strnlen keeps the read inside the
            // field.
            std::string name(e.szName, strnlen(e.szName, sizeof e.szName));
            // When several entries match the name, the last one read sets the length.
            if (strcasecmp(name.c_str(), w.name.c_str()) == 0) p.dataLength = e.ulDataLength;
        }
        if (auto d = m->run.devices.find(w.index); d != m->run.devices.end()) {
            p.run = &d->second;
            p.moved = d->second.geometry && d->second.oldStart != d->second.newStart;
            p.resized = d->second.geometry && d->second.oldSize != d->second.newSize;
            p.written = !d->second.erased.empty() || !d->second.programmed.empty() || d->second.entries > 0;
            m->anyGeometry = m->anyGeometry || p.moved || p.resized;
            m->anyWrites = m->anyWrites || !d->second.erased.empty() || !d->second.programmed.empty();
        }
        // A window that the state marks Moved but this run did not change is still drawn as moved.
        if (w.state == fs::WindowState::Moved && !p.moved && !p.resized) p.moved = true;
        m->parts.push_back(p);
    }
    // Findings are numbered from 1, so finding i appears as i + 1 on the chip-wide list or on each
    // partition it names.
    for (size_t i = 0; i < m->findings.size(); ++i) {
        auto devices = NamedDevices(c, m->findings[i]);
        if (devices.empty()) m->chipWide.push_back(i + 1);
        for (auto& p : m->parts) {
            if (std::find(devices.begin(), devices.end(), p.window->index) != devices.end()) {
                p.findings.push_back(i + 1);
            }
        }
    }
    // Rows must be assigned before Unused, which reads them.
    m->rows = AssignRows(c, m->parts);
    m->unused = Unused(c, m->parts);
    return true;
}

}  // namespace velq::sim::flashmap
