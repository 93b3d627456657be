#include "sim/flash_map.hpp"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/replace.hpp"
#include "platform/sim/flash_state.hpp"
#include "platform/sim/state_file.hpp"
#include "sim/flash_tools.hpp"
#include "sim/package.hpp"
#include "sim/timing_report.hpp"
#include "velq/mtd.h"

namespace velq::sim {
namespace {

namespace fs = platform::flashsim;
using platform::sim::Hex;

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * 1024;

// ---- what is drawn -------------------------------------------------------------

// Flash addresses [from, to).
struct Range {
    uint64_t from = 0;
    uint64_t to = 0;
};

std::vector<Range> Merged(std::vector<Range> ranges) {
    std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.from < b.from; });
    std::vector<Range> out;
    for (const Range& r : ranges) {
        if (r.to <= r.from) continue;
        if (!out.empty() && r.from <= out.back().to) {
            out.back().to = std::max(out.back().to, r.to);
        } else {
            out.push_back(r);
        }
    }
    return out;
}

uint64_t Bytes(const std::vector<Range>& merged) {
    uint64_t total = 0;
    for (const Range& r : merged) total += r.to - r.from;
    return total;
}

// What the last update run did to one partition device.
struct DeviceRun {
    std::vector<Range> erased;
    std::vector<Range> programmed;
    int entries = 0;  // directory entries rewritten through this device
    // The place before the run's first set-geometry and after its last.
    bool geometry = false;
    uint32_t oldStart = 0, oldSize = 0, newStart = 0, newSize = 0;
};

struct RunRecord {
    bool present = false;
    long pid = 0;
    size_t operations = 0;
    size_t damaged = 0;  // lines of a known kind that could not be read
    std::map<int, DeviceRun> devices;
};

// sim/run.log through the one reader of it: kinds this map does not know
// are left alone, lines of a known kind that cannot be read are counted.
RunRecord ReadRunRecord(const std::string& root) {
    RunRecord run;
    timing::RunLog log;
    if (!timing::ReadRunLog(root, &log)) return run;
    run.present = true;
    run.pid = log.pid;
    run.damaged = log.skipped.size();
    run.operations = log.operations.size();
    for (const timing::Operation& op : log.operations) {
        if (op.kind == "read") continue;
        DeviceRun& d = run.devices[op.device];
        if (op.kind == "geometry") {
            if (!d.geometry) {
                d.geometry = true;
                d.oldStart = op.oldStart;
                d.oldSize = op.oldSize;
            }
            d.newStart = op.start;
            d.newSize = op.length;
            continue;
        }
        Range range{op.start, uint64_t{op.start} + op.length};
        if (op.kind == "erase") d.erased.push_back(range);
        // A roll-back's copy of a backup back onto its partition programs it too.
        if (op.kind == "program" || op.kind == "restore") d.programmed.push_back(range);
        if (op.kind == "entry") ++d.entries;
    }
    return run;
}

struct Partition {
    const fs::Window* window = nullptr;
    uint32_t dataLength = 0;
    bool moved = false;
    bool resized = false;
    bool written = false;
    const DeviceRun* run = nullptr;
    std::vector<size_t> findings;  // numbers in the findings list (from 1)
    int row = -1;                  // -1: not on the chip at all
    size_t colour = 0;
};

// A finding concerns the partitions it names as check names them: by
// device label, or by the directory entry of the same name.
std::vector<int> NamedDevices(const fs::Config& c, const std::string& finding) {
    auto lower = [](std::string text) {
        std::transform(text.begin(), text.end(), text.begin(),
                       [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; });
        return text;
    };
    std::string text = lower(finding);
    std::vector<int> devices;
    for (const auto& w : c.windows) {
        if (text.find(lower(fs::Label(w))) != std::string::npos ||
            (c.kind == fs::Kind::Nor && text.find("fis entry [" + lower(w.name) + "]") != std::string::npos)) {
            devices.push_back(w.index);
        }
    }
    return devices;
}

// ---- text ------------------------------------------------------------------------

// Length of the valid UTF-8 character at the start of `text` that XML allows,
// 0 when there is none.
size_t CharLength(std::string_view text) {
    auto byte = [&](size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
    unsigned lead = byte(0);
    if (lead < 0x80) return lead >= 0x20 || lead == '\t' ? 1 : 0;
    auto continuation = [&](size_t i, unsigned low = 0x80, unsigned high = 0xBF) {
        return byte(i) >= low && byte(i) <= high;
    };
    if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        unsigned low = lead == 0xE0 ? 0xA0 : 0x80, high = lead == 0xED ? 0x9F : 0xBF;
        if (!continuation(1, low, high) || !continuation(2)) return 0;
        // U+FFFE and U+FFFF are no XML characters.
        if (lead == 0xEF && byte(1) == 0xBF && byte(2) >= 0xBE) return 0;
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        unsigned low = lead == 0xF0 ? 0x90 : 0x80, high = lead == 0xF4 ? 0x8F : 0xBF;
        return continuation(1, low, high) && continuation(2) && continuation(3) ? 4 : 0;
    }
    return 0;
}

// Text from the appliance's files (partition names, findings) as XML
// character data or attribute value: markup characters escaped, bytes that
// are no XML character shown as U+FFFD.
std::string Xml(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        switch (text[i]) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                if (size_t n = CharLength(text.substr(i)); n > 0) {
                    out.append(text.substr(i, n));
                    i += n;
                    continue;
                }
                out += "\xEF\xBF\xBD";
        }
        ++i;
    }
    return out;
}

size_t CharCount(std::string_view text) {
    return static_cast<size_t>(std::count_if(text.begin(), text.end(),
                                             [](char ch) { return (static_cast<unsigned char>(ch) & 0xC0) != 0x80; }));
}

// At most `limit` characters, the cut marked with an ellipsis.
std::string Clip(std::string_view text, size_t limit) {
    if (CharCount(text) <= limit) return std::string(text);
    size_t kept = 0, at = 0;
    for (; at < text.size(); ++at) {
        if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80 && kept++ == limit - 1) break;
    }
    return std::string(text.substr(0, at)) + "\xE2\x80\xA6";
}

std::string Human(uint64_t bytes) {
    char text[32];
    if (bytes >= kMiB) {
        if (bytes % kMiB == 0) {
            std::snprintf(text, sizeof text, "%llu MiB", static_cast<unsigned long long>(bytes / kMiB));
        } else {
            std::snprintf(text, sizeof text, "%.2f MiB", static_cast<double>(bytes) / kMiB);
        }
    } else if (bytes >= kKiB) {
        if (bytes % kKiB == 0) {
            std::snprintf(text, sizeof text, "%llu KiB", static_cast<unsigned long long>(bytes / kKiB));
        } else {
            std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / kKiB);
        }
    } else {
        std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
    }
    return text;
}

std::string Num(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    std::string out = text;
    while (out.back() == '0') out.pop_back();
    if (out.back() == '.') out.pop_back();
    return out == "-0" ? "0" : out;
}

// Lines of at most `width` characters, broken at blanks.
std::vector<std::string> Wrap(const std::string& text, size_t width) {
    std::vector<std::string> lines;
    std::string rest = text;
    while (CharCount(rest) > width) {
        size_t cut = rest.rfind(' ', width);
        if (cut == std::string::npos || cut == 0) cut = width;
        lines.push_back(rest.substr(0, cut));
        rest = rest.substr(std::min(rest.size(), cut + 1));
    }
    lines.push_back(rest);
    return lines;
}

// ---- drawing ---------------------------------------------------------------------

constexpr double kWidth = 1200;
constexpr double kLeft = 20;
constexpr double kRight = 1180;
constexpr double kRowHeight = 44;
constexpr double kRowGap = 6;
// Average advance of the fonts used, to decide what fits where.
constexpr double kLabelChar = 7.4;  // 12 px bold sans-serif
constexpr double kSmallChar = 6.0;  // 10 px sans-serif
constexpr double kTableChar = 6.7;  // 11 px monospace

// Light enough for black text on the data part, distinct side by side.
constexpr const char* kColours[] = {"#8db4e2", "#f6b26b", "#93c47d", "#e6a0a0", "#b4a7d6",
                                    "#ffd966", "#76d7c4", "#d5a6bd", "#c9b18c", "#a2c4c9"};
constexpr const char* kChanged = "#d9480f";
constexpr const char* kFinding = "#c92a2a";
constexpr const char* kProgrammed = "#e03131";
constexpr const char* kErased = "#f59f00";

class Svg {
public:
    std::string text;
    Svg& operator<<(std::string_view part) {
        text.append(part);
        return *this;
    }
    Svg& operator<<(double value) {
        text += Num(value);
        return *this;
    }
};

std::string Attr(std::string_view name, const std::string& value) {
    return " " + std::string(name) + "=\"" + value + "\"";
}

void LockIcon(Svg& svg, double x, double y) {
    svg << "<g class=\"lock-icon\" transform=\"translate(" << x << "," << y << ")\">"
        << "<path d=\"M2 6V4a3 3 0 0 1 6 0v2\" fill=\"none\" stroke=\"#212529\" stroke-width=\"1.5\"/>"
        << "<rect x=\"0.5\" y=\"6\" width=\"9\" height=\"7\" rx=\"1\" fill=\"#212529\"/></g>";
}

void FindingBadge(Svg& svg, double cx, double cy) {
    svg << "<g class=\"finding-badge\"><circle cx=\"" << cx << "\" cy=\"" << cy << "\" r=\"7\" fill=\"" << kFinding
        << "\"/><text x=\"" << cx << "\" y=\"" << cy + 4
        << "\" text-anchor=\"middle\" font-size=\"11\" font-weight=\"bold\" fill=\"#fff\">!</text></g>";
}

// The first step of 64 KiB times a power of two that puts at most `most`
// ticks on the chip.
uint64_t TickStep(uint64_t size, uint64_t most) {
    uint64_t step = 64 * kKiB;
    while (size / step > most) step *= 2;
    return step;
}

// Everything the map shows, read once.
struct FlashModel {
    fs::Config config;
    std::vector<std::string> findings;
    std::vector<size_t> chipWide;  // numbers of findings that name no window
    RunRecord run;
    std::vector<Partition> parts;
    std::vector<Range> unused;
    size_t rows = 1;
    bool anyGeometry = false;  // the run moved or resized a window
    bool anyWrites = false;    // the run erased or programmed
};

// Windows that overlap go on rows of their own, in address order.
size_t AssignRows(const fs::Config& c, std::vector<Partition>& parts) {
    const uint64_t chipEnd = uint64_t{c.base} + c.size;
    std::vector<Partition*> onChip;
    for (auto& p : parts) {
        uint64_t from = p.window->start, to = uint64_t{p.window->start} + p.window->size;
        if (c.size > 0 && p.window->size > 0 && to > c.base && from < chipEnd) onChip.push_back(&p);
    }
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
    return std::max<size_t>(rowEnds.size(), 1);
}

std::vector<Range> Unused(const fs::Config& c, const std::vector<Partition>& parts) {
    const uint64_t chipEnd = uint64_t{c.base} + c.size;
    std::vector<Range> covered;
    for (const Partition& p : parts) {
        if (p.row < 0) continue;
        covered.push_back({std::max<uint64_t>(p.window->start, c.base),
                           std::min<uint64_t>(uint64_t{p.window->start} + p.window->size, chipEnd)});
    }
    std::vector<Range> unused;
    uint64_t cursor = c.base;
    for (const Range& r : Merged(covered)) {
        if (r.from > cursor) unused.push_back({cursor, r.from});
        cursor = std::max(cursor, r.to);
    }
    if (cursor < chipEnd) unused.push_back({cursor, chipEnd});
    return unused;
}

bool ReadModel(const std::string& root, FlashModel* m, std::string* error) {
    if (!fs::LoadConfig(root, &m->config, error)) return false;
    m->findings = flash::Check(root);
    // check brings chip and state into agreement: draw what it judged.
    if (!fs::LoadConfig(root, &m->config, error)) return false;
    const fs::Config& c = m->config;
    std::vector<FIS_ENTRY> entries;
    if (c.kind == fs::Kind::Nor && c.fisDevice >= 0) {
        std::string why;  // check reports a directory that cannot be read
        if (auto read = ReadFisDirectory(root, &why)) entries = std::move(*read);
    }
    m->run = ReadRunRecord(root);
    for (const auto& w : c.windows) {
        Partition p;
        p.window = &w;
        p.dataLength = w.dataLength;
        p.colour = static_cast<size_t>(w.index) % std::size(kColours);
        // On a NOR board the boot loader knows the data length from the
        // directory entry of the same name.
        for (const auto& e : entries) {
            std::string name(e.szName, strnlen(e.szName, sizeof e.szName));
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
        if (w.state == fs::WindowState::Moved && !p.moved && !p.resized) p.moved = true;
        m->parts.push_back(p);
    }
    for (size_t i = 0; i < m->findings.size(); ++i) {
        auto devices = NamedDevices(c, m->findings[i]);
        if (devices.empty()) m->chipWide.push_back(i + 1);
        for (auto& p : m->parts) {
            if (std::find(devices.begin(), devices.end(), p.window->index) != devices.end()) {
                p.findings.push_back(i + 1);
            }
        }
    }
    m->rows = AssignRows(c, m->parts);
    m->unused = Unused(c, m->parts);
    return true;
}

// Lays the model out top to bottom: heading, address axis, the run's old
// places, the partitions' rows, the labels of narrow partitions, the run's
// writes, the key, the table and the findings.
class Drawing {
public:
    Drawing(const FlashModel& m, std::string root) : m_(m), c_(m.config), root_(std::move(root)) {
        double y = kAxisY + 8;
        if (m_.anyGeometry) {
            beforeY_ = y + 14;
            y = beforeY_ + 20;
        }
        rowsY_ = y + 14;
        rowsEnd_ = rowsY_ + static_cast<double>(m_.rows) * (kRowHeight + kRowGap) - kRowGap;
        calloutY_ = rowsEnd_ + 30;
        y = calloutY_ + 8;
        if (m_.anyWrites) {
            writtenY_ = y + 16;
            y = writtenY_ + 14;
        }
        keyY_ = y + 30;
        tableY_ = keyY_ + 42;
    }

    std::string Render() {
        Heading();
        Axis();
        LaneTitles();
        UnusedSpace();
        double rowY = tableY_ + kRowStep;
        for (const Partition& p : m_.parts) {
            PartitionGroup(p, rowY);
            rowY += kRowStep;
        }
        Callouts();
        Key();
        TableHead();
        for (const Range& r : m_.unused) {
            UnusedRow(r, rowY);
            rowY += kRowStep;
        }
        double height = Findings(rowY + 18) + 12;
        std::string svg;
        svg += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
        svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" + Num(kWidth) + "\" height=\"" +
               Num(height) + "\" viewBox=\"0 0 " + Num(kWidth) + " " + Num(height) +
               "\" font-family=\"DejaVu Sans, Verdana, Arial, sans-serif\" fill=\"#212529\">\n";
        svg += "<title>" + Xml("Flash of the " + c_.board + " board in " + root_) + "</title>\n";
        svg +=
            "<defs><pattern id=\"free-hatch\" patternUnits=\"userSpaceOnUse\" width=\"8\" height=\"8\""
            " patternTransform=\"rotate(45)\"><rect width=\"8\" height=\"8\" fill=\"#f8f9fa\"/>"
            "<line x1=\"0\" y1=\"0\" x2=\"0\" y2=\"8\" stroke=\"#ced4da\" stroke-width=\"3\"/></pattern></defs>\n";
        svg += "<rect width=\"" + Num(kWidth) + "\" height=\"" + Num(height) + "\" fill=\"#ffffff\"/>\n";
        svg += body_.text + "\n</svg>\n";
        return svg;
    }

private:
    static constexpr double kTitleY = 30, kChipY = 52, kRunY = 70, kAxisY = 100;
    static constexpr double kRowStep = 18;
    // Table columns.
    static constexpr double kColMark = kLeft, kColSwatch = kLeft + 12, kColDevice = kLeft + 30, kColName = kLeft + 74,
                            kColStart = kLeft + 196, kColSize = kLeft + 272, kColData = kLeft + 340,
                            kColLock = kLeft + 452, kColState = kLeft + 500, kColFindings = kLeft + 600,
                            kColRun = kLeft + 664;

    // Partitions whose name does not fit in their box are named below the
    // bar, the labels pushed apart so that none covers another.
    struct Callout {
        const Partition* p;
        double anchor;  // centre of the box
        double boxBottom;
        double x;  // centre of the label
        double width;
    };

    double X(uint64_t address) const {
        if (c_.size == 0 || address <= c_.base) return kLeft;
        if (address >= uint64_t{c_.base} + c_.size) return kRight;
        return kLeft + static_cast<double>(address - c_.base) * (kRight - kLeft) / static_cast<double>(c_.size);
    }

    void Cell(double x, double y, const std::string& text, const std::string& extra = "") {
        body_ << "<text x=\"" << x << "\" y=\"" << y << "\"" << extra << ">" << Xml(text) << "</text>";
    }

    void Heading() {
        std::string kind = c_.kind == fs::Kind::Nor ? "NOR flash chip" : "M-Systems flash disk";
        body_ << "<text class=\"title\" x=\"" << kLeft << "\" y=\"" << kTitleY
              << "\" font-size=\"20\" font-weight=\"bold\">Flash of the " << Xml(c_.board) << " board</text>";
        Cell(kLeft, kChipY,
             kind + ", " + Human(c_.size) + " (" + Hex(c_.size) + ") at " + Hex(c_.base) + ", erase block " +
                 Human(c_.eraseSize) + ", " + std::to_string(c_.windows.size()) + " partitions; " + root_,
             " class=\"chip\" font-size=\"13\"");
        std::string text;
        const RunRecord& run = m_.run;
        if (!run.present) {
            text = "No update run recorded (no sim/run.log): nothing is marked as changed by a run.";
        } else {
            auto changed = std::count_if(m_.parts.begin(), m_.parts.end(), [](const Partition& p) {
                return p.run != nullptr && (p.moved || p.resized || p.written);
            });
            text = "Last update run" + (run.pid > 0 ? " (process " + std::to_string(run.pid) + ")" : std::string()) +
                   ": " + std::to_string(run.operations) + " flash operations, " + std::to_string(changed) +
                   " partitions moved, resized or written.";
            if (run.damaged > 0) {
                text += " sim/run.log: " + std::to_string(run.damaged) + " lines not understood, left out.";
            }
        }
        Cell(kLeft, kRunY, text, " class=\"run\" font-size=\"13\"");
    }

    // Full addresses at the ends, offsets in between where they leave the
    // end labels room.
    void Axis() {
        body_ << "<g class=\"axis\" font-size=\"10\" fill=\"#495057\">";
        const uint64_t step = TickStep(c_.size, 8);
        const double endRoom = 10 * kSmallChar + 30;
        for (uint64_t offset = 0; offset <= c_.size && c_.size > 0; offset += step) {
            double x = X(c_.base + offset);
            body_ << "<line x1=\"" << x << "\" y1=\"" << kAxisY - 4 << "\" x2=\"" << x << "\" y2=\"" << rowsEnd_
                  << "\" stroke=\"#dee2e6\" stroke-width=\"1\"/>";
            if (offset == 0 || x < kLeft + endRoom || x > kRight - endRoom) continue;
            Cell(x, kAxisY - 8, "+" + Human(offset), " text-anchor=\"middle\"");
        }
        Cell(kLeft, kAxisY - 8, Hex(c_.base));
        Cell(kRight, kAxisY - 8, Hex(static_cast<uint32_t>(uint64_t{c_.base} + c_.size - 1)), " text-anchor=\"end\"");
        body_ << "</g>";
    }

    void LaneTitles() {
        const std::string style = " class=\"lane\" font-size=\"10\" font-style=\"italic\" fill=\"#495057\"";
        if (m_.anyGeometry)
            Cell(kLeft, beforeY_ - 4, "before the last run (windows moved or resized since, dashed):", style);
        Cell(kLeft, rowsY_ - 4,
             "partitions now (solid outline: locked, dashed: unlocked; darker part: data length):", style);
        if (m_.anyWrites)
            Cell(kLeft, writtenY_ - 4, "written in the last run (orange: erased, red: programmed):", style);
    }

    // Hatched under all rows of the partitions.
    void UnusedSpace() {
        for (const Range& r : m_.unused) {
            double x = X(r.from), w = X(r.to) - x;
            body_ << "<g class=\"free\"" << Attr("data-start", Hex(static_cast<uint32_t>(r.from)))
                  << Attr("data-size", Hex(static_cast<uint32_t>(r.to - r.from))) << "><rect x=\"" << x << "\" y=\""
                  << rowsY_ << "\" width=\"" << w << "\" height=\"" << rowsEnd_ - rowsY_
                  << "\" fill=\"url(#free-hatch)\" stroke=\"#adb5bd\" stroke-width=\"1\"/>";
            std::string label = "unused " + Human(r.to - r.from);
            if (static_cast<double>(CharCount(label)) * kSmallChar + 8 <= w) {
                Cell(x + w / 2, (rowsY_ + rowsEnd_) / 2 + 4, label,
                     " text-anchor=\"middle\" font-size=\"11\" fill=\"#495057\"");
            }
            body_ << "</g>";
        }
    }

    static bool Changed(const Partition& p) {
        return p.moved || p.resized || p.written || p.window->state == fs::WindowState::Clobbered;
    }

    // One partition: its box, its old place, what the run wrote and its
    // line of the table, in one group.
    void PartitionGroup(const Partition& p, double rowY) {
        const fs::Window& w = *p.window;
        std::string classes = "partition";
        classes += w.locked ? " locked" : " unlocked";
        if (p.moved) classes += " moved";
        if (p.resized) classes += " resized";
        if (p.written) classes += " written";
        if (w.state == fs::WindowState::Clobbered) classes += " clobbered";
        if (!p.findings.empty()) classes += " finding";
        if (p.row < 0) classes += w.size == 0 ? " empty" : " off-chip";
        body_ << "<g" << Attr("class", classes) << Attr("data-device", std::to_string(w.index))
              << Attr("data-name", Xml(w.name)) << Attr("data-start", Hex(w.start)) << Attr("data-size", Hex(w.size))
              << Attr("data-length", Hex(p.dataLength)) << Attr("data-state", Xml(fs::StateText(w)))
              << Attr("data-row", std::to_string(p.row)) << ">";
        body_ << "<title>" << Xml(fs::Label(w)) << "</title>";
        if (p.row >= 0) Box(p);
        if (m_.anyGeometry && (p.moved || p.resized) && p.run != nullptr && p.run->geometry) OldPlace(p);
        if (m_.anyWrites && p.run != nullptr) Writes(p);
        TableRow(p, rowY);
        body_ << "</g>";
    }

    void Box(const Partition& p) {
        const fs::Window& w = *p.window;
        const char* colour = kColours[p.colour];
        double x = X(w.start), right = X(uint64_t{w.start} + w.size), width = right - x;
        double top = rowsY_ + p.row * (kRowHeight + kRowGap);
        double dataWidth = width * static_cast<double>(std::min(p.dataLength, w.size)) / static_cast<double>(w.size);
        body_ << "<rect class=\"window\" x=\"" << x << "\" y=\"" << top << "\" width=\"" << width << "\" height=\""
              << kRowHeight << "\" fill=\"" << colour << "\" fill-opacity=\"0.3\"/>";
        body_ << "<rect class=\"data\" x=\"" << x << "\" y=\"" << top << "\" width=\"" << dataWidth << "\" height=\""
              << kRowHeight << "\" fill=\"" << colour << "\"/>";
        body_ << "<rect class=\"outline\" x=\"" << x << "\" y=\"" << top << "\" width=\"" << width << "\" height=\""
              << kRowHeight << "\" fill=\"none\" stroke=\"#212529\" stroke-width=\"1.2\""
              << (w.locked ? "" : " stroke-dasharray=\"4 3\"") << "/>";
        // A band along the top: neighbours that both changed stay apart.
        if (Changed(p)) {
            double inset = std::min(3.0, width / 4);
            body_ << "<rect class=\"changed\" x=\"" << x + inset << "\" y=\"" << top + 2 << "\" width=\""
                  << width - 2 * inset << "\" height=\"5\" fill=\"" << kChanged << "\"/>";
        }
        // Corner marks, from the right: finding, lock. A box too narrow for
        // its device and the lock leaves the lock to the table; one too
        // narrow for its device is named below the bar.
        std::string device = "mtd" + std::to_string(w.index);
        auto fits = [&](const std::string& text, double marks) {
            return static_cast<double>(CharCount(text)) * kLabelChar <= width - 8 - marks;
        };
        double badge = p.findings.empty() ? 0 : 16, lock = w.locked ? 14 : 0;
        std::string label = device + " " + w.name;
        bool named = fits(label, badge + lock);
        if (!named && fits(device, badge + lock)) {
            label = device;
        } else if (!named && fits(device, badge)) {
            label = device;
            lock = 0;
        } else if (!named) {
            double labelWidth = static_cast<double>(CharCount(device) + (p.findings.empty() ? 0 : 2)) * kLabelChar + 6;
            callouts_.push_back({&p, x + width / 2, top + kRowHeight, x + width / 2, labelWidth});
            return;
        }
        if (badge > 0) FindingBadge(body_, right - 10, top + 10);
        if (lock > 0) LockIcon(body_, right - badge - 13, top + 3);
        Cell(x + 4, top + 16, label, " class=\"label\" font-size=\"12\" font-weight=\"bold\"");
        std::string facts = Human(w.size);
        if (p.moved) facts += ", moved";
        if (p.resized) facts += ", resized";
        if (p.written) facts += ", written";
        if (static_cast<double>(CharCount(facts)) * kSmallChar > width - 8) facts = Human(w.size);
        if (static_cast<double>(CharCount(facts)) * kSmallChar <= width - 8) {
            Cell(x + 4, top + 34, facts, " class=\"facts\" font-size=\"10\"");
        }
    }

    // Where the window was before the run, in the lane above the bar.
    void OldPlace(const Partition& p) {
        const DeviceRun& run = *p.run;
        double x = X(run.oldStart), width = X(uint64_t{run.oldStart} + run.oldSize) - x;
        body_ << "<rect class=\"old\"" << Attr("data-start", Hex(run.oldStart)) << Attr("data-size", Hex(run.oldSize))
              << " x=\"" << x << "\" y=\"" << beforeY_ << "\" width=\"" << width << "\" height=\"16\" fill=\""
              << kColours[p.colour] << "\" fill-opacity=\"0.35\" stroke=\"#212529\" stroke-dasharray=\"3 2\"/>";
        std::string device = "mtd" + std::to_string(p.window->index);
        if (static_cast<double>(CharCount(device)) * kSmallChar + 6 <= width) {
            Cell(x + 3, beforeY_ + 12, device, " font-size=\"10\"");
        }
    }

    // What the run erased and programmed, in the lane below the bar; a mark
    // is at least a pixel wide.
    void Writes(const Partition& p) {
        for (bool erase : {true, false}) {
            for (const Range& r : Merged(erase ? p.run->erased : p.run->programmed)) {
                double x = X(r.from), width = std::max(1.0, X(r.to) - x);
                body_ << "<rect" << Attr("class", erase ? "erase" : "program")
                      << Attr("data-start", Hex(static_cast<uint32_t>(r.from)))
                      << Attr("data-length", Hex(static_cast<uint32_t>(r.to - r.from))) << " x=\"" << x << "\" y=\""
                      << writtenY_ << "\" width=\"" << width << "\" height=\"12\" fill=\""
                      << (erase ? kErased : kProgrammed) << "\"/>";
            }
        }
    }

    // "moved+resized from A S; erased X, programmed Y".
    static std::string LastRun(const Partition& p) {
        std::string text;
        if (p.run != nullptr && p.run->geometry && (p.moved || p.resized)) {
            text = p.moved && p.resized ? "moved+resized from " + Hex(p.run->oldStart) + " " + Human(p.run->oldSize)
                   : p.moved            ? "moved from " + Hex(p.run->oldStart)
                                        : "resized from " + Human(p.run->oldSize);
        } else if (p.moved) {
            text = "moved or resized, not written since";
        }
        if (p.run == nullptr) return text;
        std::string writes;
        auto add = [&](const std::string& piece) { writes += (writes.empty() ? "" : ", ") + piece; };
        uint64_t erased = Bytes(Merged(p.run->erased)), programmed = Bytes(Merged(p.run->programmed));
        if (erased > 0) add("erased " + Human(erased));
        if (programmed > 0) add("programmed " + Human(programmed));
        if (p.run->entries > 0) {
            add(std::to_string(p.run->entries) + (p.run->entries == 1 ? " entry" : " entries") + " rewritten");
        }
        if (!writes.empty()) text += (text.empty() ? "" : "; ") + writes;
        return text;
    }

    void TableRow(const Partition& p, double y) {
        const fs::Window& w = *p.window;
        body_ << "<g class=\"row\" font-family=\"monospace\" font-size=\"11\">";
        const std::string red = std::string(" fill=\"") + kFinding + "\" font-weight=\"bold\"";
        if (!p.findings.empty()) Cell(kColMark, y, "!", red);
        body_ << "<rect x=\"" << kColSwatch << "\" y=\"" << y - 10 << "\" width=\"12\" height=\"12\" fill=\""
              << kColours[p.colour] << "\" stroke=\"#212529\" stroke-width=\"0.8\"/>";
        Cell(kColDevice, y, "mtd" + std::to_string(w.index), " font-weight=\"bold\"");
        Cell(kColName, y, Clip(w.name, 17));
        Cell(kColStart, y, Hex(w.start));
        Cell(kColSize, y, Human(w.size));
        std::string data = Hex(p.dataLength);
        if (w.size > 0) data += " " + std::to_string(uint64_t{p.dataLength} * 100 / w.size) + "%";
        Cell(kColData, y, data);
        Cell(kColLock, y, w.locked ? "locked" : "-");
        std::string state = w.state == fs::WindowState::Clobbered ? "clobbered by mtd" + std::to_string(w.clobberedBy)
                                                                  : fs::StateText(w);
        if (p.row < 0) state += w.size == 0 ? ", empty" : ", off the chip";
        Cell(kColState, y, state);
        // At most three numbers fit.
        std::string numbers;
        for (size_t i = 0; i < p.findings.size(); ++i) {
            if (i == 2 && p.findings.size() > 3) {
                numbers += " +" + std::to_string(p.findings.size() - 2);
                break;
            }
            numbers += (i == 0 ? "#" : " #") + std::to_string(p.findings[i]);
        }
        if (!numbers.empty()) Cell(kColFindings, y, numbers, red);
        std::string run = LastRun(p);
        Cell(kColRun, y, run.empty() ? "-" : Clip(run, static_cast<size_t>((kWidth - 6 - kColRun) / kTableChar)),
             Changed(p) ? std::string(" fill=\"") + kChanged + "\"" : "");
        body_ << "</g>";
    }

    // Spread left to right, then pulled back inside the chip.
    void Callouts() {
        std::sort(callouts_.begin(), callouts_.end(),
                  [](const Callout& a, const Callout& b) { return a.anchor < b.anchor; });
        double edge = kLeft;
        for (auto& co : callouts_) {
            co.x = std::max(co.anchor, edge + co.width / 2);
            edge = co.x + co.width / 2 + 4;
        }
        edge = kRight;
        for (auto it = callouts_.rbegin(); it != callouts_.rend(); ++it) {
            it->x = std::min(it->x, edge - it->width / 2);
            edge = it->x - it->width / 2 - 4;
        }
        for (const auto& co : callouts_) {
            const fs::Window& w = *co.p->window;
            body_ << "<g class=\"callout\"" << Attr("data-device", std::to_string(w.index)) << "><polyline points=\""
                  << co.anchor << "," << co.boxBottom << " " << co.anchor << "," << rowsEnd_ + 8 << " " << co.x << ","
                  << calloutY_ - 12 << "\" fill=\"none\" stroke=\"#495057\" stroke-width=\"1\"/>";
            body_ << "<rect x=\"" << co.x - co.width / 2 << "\" y=\"" << calloutY_ - 12 << "\" width=\"" << co.width
                  << "\" height=\"16\" rx=\"3\" fill=\"" << kColours[co.p->colour]
                  << "\" stroke=\"#212529\" stroke-width=\"0.8\"/>";
            bool finding = !co.p->findings.empty();
            Cell(co.x, calloutY_, "mtd" + std::to_string(w.index) + (finding ? " !" : ""),
                 std::string(" text-anchor=\"middle\" font-size=\"12\" font-weight=\"bold\"") +
                     (finding ? std::string(" fill=\"") + kFinding + "\"" : ""));
            body_ << "</g>";
        }
    }

    void Key() {
        double x = kLeft;
        auto entry = [&](const std::string& text) {
            Cell(x, keyY_, text);
            x += static_cast<double>(CharCount(text)) * 6.2 + 18;
        };
        auto swatch = [&](const std::string& style, const std::string& text) {
            body_ << "<rect x=\"" << x << "\" y=\"" << keyY_ - 10 << "\" width=\"18\" height=\"12\"" << style << "/>";
            x += 24;
            entry(text);
        };
        body_ << "<g class=\"key\" font-size=\"11\">";
        swatch(" fill=\"#8db4e2\" fill-opacity=\"0.3\" stroke=\"#212529\"", "partition");
        swatch(" fill=\"#8db4e2\" stroke=\"#212529\"", "its data length");
        swatch(" fill=\"none\" stroke=\"#212529\" stroke-dasharray=\"4 3\"", "unlocked");
        LockIcon(body_, x, keyY_ - 11);
        x += 16;
        entry("locked");
        swatch(std::string(" fill=\"") + kChanged + "\"", "moved, resized or written in the last run");
        FindingBadge(body_, x + 7, keyY_ - 4);
        x += 20;
        entry("finding of velq-sim check");
        swatch(" fill=\"url(#free-hatch)\" stroke=\"#adb5bd\"", "unused");
        body_ << "</g>";
    }

    void TableHead() {
        body_ << "<g class=\"table-head\" font-family=\"monospace\" font-size=\"11\" font-weight=\"bold\">";
        for (auto [x, title] : {std::pair{kColDevice, "device"},
                                {kColName, "name"},
                                {kColStart, "start"},
                                {kColSize, "size"},
                                {kColData, "data length"},
                                {kColLock, "lock"},
                                {kColState, "state"},
                                {kColFindings, "check"},
                                {kColRun, "last run"}}) {
            Cell(x, tableY_, title);
        }
        body_ << "<line x1=\"" << kLeft << "\" y1=\"" << tableY_ + 4 << "\" x2=\"" << kRight << "\" y2=\""
              << tableY_ + 4 << "\" stroke=\"#adb5bd\"/></g>";
    }

    void UnusedRow(const Range& r, double y) {
        body_ << "<g class=\"row free-row\" font-family=\"monospace\" font-size=\"11\" fill=\"#495057\">";
        body_ << "<rect x=\"" << kColSwatch << "\" y=\"" << y - 10
              << "\" width=\"12\" height=\"12\" fill=\"url(#free-hatch)\" stroke=\"#adb5bd\"/>";
        Cell(kColDevice, y, "unused");
        Cell(kColStart, y, Hex(static_cast<uint32_t>(r.from)));
        Cell(kColSize, y, Human(r.to - r.from));
        body_ << "</g>";
    }

    // Numbered as the table cites them; returns the height used.
    double Findings(double y) {
        body_ << "<g class=\"findings\" font-size=\"12\">";
        if (m_.findings.empty()) {
            Cell(kLeft, y, "velq-sim check: the flash is sound", " class=\"sound\" font-weight=\"bold\"");
            body_ << "</g>";
            return y + 18;
        }
        Cell(kLeft, y,
             "velq-sim check finds " + std::to_string(m_.findings.size()) +
                 (m_.findings.size() == 1 ? " thing" : " things") + " wrong (" + std::to_string(m_.chipWide.size()) +
                 " about the chip as a whole):",
             std::string(" font-weight=\"bold\" fill=\"") + kFinding + "\"");
        y += 18;
        for (size_t i = 0; i < m_.findings.size(); ++i) {
            bool wide = std::find(m_.chipWide.begin(), m_.chipWide.end(), i + 1) != m_.chipWide.end();
            std::string devices;
            for (int d : NamedDevices(c_, m_.findings[i])) devices += (devices.empty() ? "" : " ") + std::to_string(d);
            body_ << "<g" << Attr("class", wide ? "finding chip-wide" : "finding") << Attr("data-devices", devices)
                  << ">";
            auto lines = Wrap("#" + std::to_string(i + 1) + " " + m_.findings[i], 160);
            for (size_t k = 0; k < lines.size(); ++k) {
                Cell(kLeft + (k == 0 ? 0 : 24), y, lines[k]);
                y += 16;
            }
            body_ << "</g>";
        }
        body_ << "</g>";
        return y;
    }

    const FlashModel& m_;
    const fs::Config& c_;
    std::string root_;
    Svg body_;
    std::vector<Callout> callouts_;
    double beforeY_ = 0, rowsY_ = 0, rowsEnd_ = 0, calloutY_ = 0, writtenY_ = 0, keyY_ = 0, tableY_ = 0;
};

}  // namespace

bool DrawFlashMap(const std::string& root, std::string* out, std::string* error) {
    FlashModel model;
    if (!ReadModel(root, &model, error)) return false;
    *out = Drawing(model, root).Render();
    return true;
}

bool WriteFlashMap(const std::string& root, const std::string& file, std::string* error) {
    std::string svg;
    if (!DrawFlashMap(root, &svg, error)) return false;
    size_t slash = file.rfind('/');
    std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
        *error = file + " names a folder, not a file";
        return false;
    }
    // A temporary of our own beside FILE (a fixed name could be somebody
    // else's file there), renamed over whatever entry FILE is, a link
    // included. A picture that is new is made as the user's umask says.
    platform::Replacement picture(file, "", platform::ReplaceMode::KeepOrUmask(),
                                  platform::Replacement::OnFailure::kRemoveTemporary, platform::PathKind::kHost);
    if (!picture.Create() || !picture.Write(svg) || !picture.Commit()) {
        *error = "cannot write " + file + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace velq::sim
