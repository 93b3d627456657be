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

#include "base/fd.hpp"
#include "base/full_io.hpp"
#include "platform/sim/flash_state.hpp"
#include "platform/sim/state_file.hpp"
#include "sim/flash_tools.hpp"
#include "sim/package.hpp"
#include "velq/mtd.h"

namespace velq::sim {
namespace {

namespace fs = platform::flashsim;
using platform::sim::Hex;
using platform::sim::ParseDecimal;
using platform::sim::ParseNumber;
using platform::sim::Words;

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * 1024;
// A run log larger than this is not one update run's.
constexpr size_t kRunLogLimit = 64 * kMiB;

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

// sim/run.log: kinds this map does not know are left alone, lines of a
// known kind that are cut short or carry no numbers are counted.
RunRecord ReadRunLog(const std::string& root) {
    RunRecord run;
    std::string text;
    if (platform::sim::ReadStatePrefix(fs::StateDir(root) + "/run.log", kRunLogLimit, &text) ==
        platform::sim::ReadResult::Missing) {
        return run;
    }
    run.present = true;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + at, end - at);
        at = end + 1;
        auto words = Words(line);
        if (words.empty()) continue;
        std::string_view kind = words[0];
        if (kind == "run") {
            auto pid = words.size() >= 2 ? ParseDecimal<long>(words[1]) : std::nullopt;
            if (pid) {
                run.pid = *pid;
            } else {
                ++run.damaged;
            }
            continue;
        }
        bool written = kind == "erase" || kind == "program" || kind == "entry";
        if (kind == "read" || written) {
            auto device = words.size() >= 6 ? ParseDecimal<int>(words[1]) : std::nullopt;
            auto start = words.size() >= 6 ? ParseNumber(words[2]) : std::nullopt;
            auto length = words.size() >= 6 ? ParseNumber(words[3]) : std::nullopt;
            auto time = words.size() >= 6 ? ParseDecimal<uint64_t>(words[4]) : std::nullopt;
            if (!device || *device < 0 || !start || !length || !time) {
                ++run.damaged;
                continue;
            }
            ++run.operations;
            if (!written) continue;
            DeviceRun& d = run.devices[*device];
            Range range{*start, uint64_t{*start} + *length};
            if (kind == "erase") d.erased.push_back(range);
            if (kind == "program") d.programmed.push_back(range);
            if (kind == "entry") ++d.entries;
        } else if (kind == "geometry") {
            auto device = words.size() >= 7 ? ParseDecimal<int>(words[1]) : std::nullopt;
            auto start = words.size() >= 7 ? ParseNumber(words[2]) : std::nullopt;
            auto size = words.size() >= 7 ? ParseNumber(words[3]) : std::nullopt;
            auto oldStart = words.size() >= 7 ? ParseNumber(words[4]) : std::nullopt;
            auto oldSize = words.size() >= 7 ? ParseNumber(words[5]) : std::nullopt;
            if (!device || *device < 0 || !start || !size || !oldStart || !oldSize) {
                ++run.damaged;
                continue;
            }
            ++run.operations;
            DeviceRun& d = run.devices[*device];
            if (!d.geometry) {
                d.geometry = true;
                d.oldStart = *oldStart;
                d.oldSize = *oldSize;
            }
            d.newStart = *start;
            d.newSize = *size;
        }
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
    return static_cast<size_t>(
        std::count_if(text.begin(), text.end(), [](char ch) { return (static_cast<unsigned char>(ch) & 0xC0) != 0x80; }));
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

struct Layout {
    uint64_t base;
    uint64_t size;
    double X(uint64_t address) const {
        if (address <= base) return kLeft;
        if (address >= base + size) return kRight;
        return kLeft + static_cast<double>(address - base) * (kRight - kLeft) / static_cast<double>(size);
    }
};

// The first step of 64 KiB times a power of two that puts at most `most`
// ticks on the chip.
uint64_t TickStep(uint64_t size, uint64_t most) {
    uint64_t step = 64 * kKiB;
    while (size / step > most) step *= 2;
    return step;
}

}  // namespace

bool DrawFlashMap(const std::string& root, std::string* out, std::string* error) {
    fs::Config c;
    if (!fs::LoadConfig(root, &c, error)) return false;
    std::vector<std::string> findings = flash::Check(root);
    // check brings chip and state into agreement: draw what it judged.
    if (!fs::LoadConfig(root, &c, error)) return false;

    std::vector<FIS_ENTRY> entries;
    if (c.kind == fs::Kind::Nor && c.fisDevice >= 0) {
        std::string why;
        if (auto read = ReadFisDirectory(root, &why)) entries = std::move(*read);
    }
    RunRecord run = ReadRunLog(root);

    std::vector<Partition> parts;
    for (const auto& w : c.windows) {
        Partition p;
        p.window = &w;
        p.dataLength = w.dataLength;
        p.colour = static_cast<size_t>(w.index) % std::size(kColours);
        // On a NOR board the boot loader knows the data length from the
        // directory entry of the same name.
        for (const auto& e : entries) {
            std::string name(e.szName, strnlen(e.szName, sizeof e.szName));
            if (c.kind == fs::Kind::Nor && strcasecmp(name.c_str(), w.name.c_str()) == 0) p.dataLength = e.ulDataLength;
        }
        if (auto d = run.devices.find(w.index); d != run.devices.end()) {
            p.run = &d->second;
            p.moved = d->second.geometry && d->second.oldStart != d->second.newStart;
            p.resized = d->second.geometry && d->second.oldSize != d->second.newSize;
            p.written = !d->second.erased.empty() || !d->second.programmed.empty() || d->second.entries > 0;
        }
        if (w.state == fs::WindowState::Moved && !p.moved && !p.resized) p.moved = true;
        parts.push_back(p);
    }
    std::vector<size_t> chipWide;
    for (size_t i = 0; i < findings.size(); ++i) {
        auto devices = NamedDevices(c, findings[i]);
        if (devices.empty()) chipWide.push_back(i + 1);
        for (auto& p : parts) {
            if (std::find(devices.begin(), devices.end(), p.window->index) != devices.end()) {
                p.findings.push_back(i + 1);
            }
        }
    }

    Layout at{c.base, c.size};
    const uint64_t chipEnd = uint64_t{c.base} + c.size;
    // Windows that overlap go on rows of their own, in address order.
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
    const size_t rows = std::max<size_t>(rowEnds.size(), 1);

    std::vector<Range> covered;
    for (const Partition* p : onChip) {
        covered.push_back({std::max<uint64_t>(p->window->start, c.base),
                           std::min<uint64_t>(uint64_t{p->window->start} + p->window->size, chipEnd)});
    }
    std::vector<Range> free;
    uint64_t cursor = c.base;
    for (const Range& r : Merged(covered)) {
        if (r.from > cursor) free.push_back({cursor, r.from});
        cursor = std::max(cursor, r.to);
    }
    if (cursor < chipEnd) free.push_back({cursor, chipEnd});

    bool anyGeometry = std::any_of(parts.begin(), parts.end(), [](const Partition& p) {
        return p.run != nullptr && p.run->geometry && (p.moved || p.resized);
    });
    bool anyWrites = std::any_of(parts.begin(), parts.end(), [](const Partition& p) {
        return p.run != nullptr && (!p.run->erased.empty() || !p.run->programmed.empty());
    });

    // Vertical layout, top to bottom.
    double y = 0;
    const double titleY = 30, chipY = 52, runY = 70;
    const double axisY = 100;
    y = axisY + 8;
    double beforeY = 0;
    if (anyGeometry) {
        beforeY = y + 14;
        y = beforeY + 20;
    }
    const double rowsY = y + 14;
    const double rowsEnd = rowsY + static_cast<double>(rows) * (kRowHeight + kRowGap) - kRowGap;
    y = rowsEnd;
    const double calloutY = y + 30;
    y = calloutY + 8;
    double writtenY = 0;
    if (anyWrites) {
        writtenY = y + 16;
        y = writtenY + 14;
    }
    const double keyY = y + 30;
    const double tableY = keyY + 42;

    Svg svg;
    Svg body;

    // Title and the chip's facts.
    std::string kind = c.kind == fs::Kind::Nor ? "NOR flash chip" : "M-Systems flash disk";
    body << "<text class=\"title\" x=\"" << kLeft << "\" y=\"" << titleY
         << "\" font-size=\"20\" font-weight=\"bold\">Flash of the " << Xml(c.board) << " board</text>";
    body << "<text class=\"chip\" x=\"" << kLeft << "\" y=\"" << chipY << "\" font-size=\"13\">"
         << Xml(kind + ", " + Human(c.size) + " (" + Hex(c.size) + ") at " + Hex(c.base) + ", erase block " +
                Human(c.eraseSize) + ", " + std::to_string(c.windows.size()) + " partitions; " + root)
         << "</text>";
    std::string runText;
    if (!run.present) {
        runText = "No update run recorded (no sim/run.log): nothing is marked as changed by a run.";
    } else {
        size_t changed = static_cast<size_t>(std::count_if(parts.begin(), parts.end(), [](const Partition& p) {
            return p.run != nullptr && (p.moved || p.resized || p.written);
        }));
        runText = "Last update run" + (run.pid > 0 ? " (process " + std::to_string(run.pid) + ")" : std::string()) +
                  ": " + std::to_string(run.operations) + " flash operations, " + std::to_string(changed) +
                  " partitions moved, resized or written.";
        if (run.damaged > 0) {
            runText += " sim/run.log: " + std::to_string(run.damaged) + " lines not understood, left out.";
        }
    }
    body << "<text class=\"run\" x=\"" << kLeft << "\" y=\"" << runY << "\" font-size=\"13\">" << Xml(runText)
         << "</text>";

    // Address axis: full addresses at the ends, offsets in between where
    // they leave the end labels room.
    body << "<g class=\"axis\" font-size=\"10\" fill=\"#495057\">";
    const uint64_t step = TickStep(c.size, 8);
    const double endRoom = 10 * kSmallChar + 30;
    for (uint64_t offset = 0; offset <= c.size && c.size > 0; offset += step) {
        double x = at.X(c.base + offset);
        body << "<line x1=\"" << x << "\" y1=\"" << axisY - 4 << "\" x2=\"" << x << "\" y2=\"" << rowsEnd
             << "\" stroke=\"#dee2e6\" stroke-width=\"1\"/>";
        if (offset == 0 || x < kLeft + endRoom || x > kRight - endRoom) continue;
        body << "<text x=\"" << x << "\" y=\"" << axisY - 8 << "\" text-anchor=\"middle\">+" << Xml(Human(offset))
             << "</text>";
    }
    body << "<text x=\"" << kLeft << "\" y=\"" << axisY - 8 << "\">" << Hex(c.base) << "</text>";
    body << "<text x=\"" << kRight << "\" y=\"" << axisY - 8 << "\" text-anchor=\"end\">"
         << Hex(static_cast<uint32_t>(chipEnd - 1)) << "</text>";
    body << "</g>";

    // Lane titles.
    auto laneTitle = [&](double laneY, const std::string& title) {
        body << "<text class=\"lane\" x=\"" << kLeft << "\" y=\"" << laneY - 4
             << "\" font-size=\"10\" font-style=\"italic\" fill=\"#495057\">" << Xml(title) << "</text>";
    };
    if (anyGeometry) laneTitle(beforeY, "before the last run (windows moved or resized since, dashed):");
    laneTitle(rowsY, "partitions now (solid outline: locked, dashed: unlocked; darker part: data length):");
    if (anyWrites) laneTitle(writtenY, "written in the last run (orange: erased, red: programmed):");

    // Free space, under the partitions.
    for (const Range& r : free) {
        double x = at.X(r.from), w = at.X(r.to) - x;
        body << "<g class=\"free\"" << Attr("data-start", Hex(static_cast<uint32_t>(r.from)))
             << Attr("data-size", Hex(static_cast<uint32_t>(r.to - r.from))) << "><rect x=\"" << x << "\" y=\""
             << rowsY << "\" width=\"" << w << "\" height=\"" << rowsEnd - rowsY
             << "\" fill=\"url(#free-hatch)\" stroke=\"#adb5bd\" stroke-width=\"1\"/>";
        std::string label = "unused " + Human(r.to - r.from);
        if (static_cast<double>(CharCount(label)) * kSmallChar + 8 <= w) {
            body << "<text x=\"" << x + w / 2 << "\" y=\"" << (rowsY + rowsEnd) / 2 + 4
                 << "\" text-anchor=\"middle\" font-size=\"11\" fill=\"#495057\">" << Xml(label) << "</text>";
        }
        body << "</g>";
    }

    // Partitions whose name does not fit in their box are named below the
    // bar, the labels pushed apart so that none covers another.
    struct Callout {
        Partition* p;
        double anchor;  // centre of the box
        double boxBottom;
        double x;       // centre of the label
        double width;
    };
    std::vector<Callout> callouts;

    // Table columns.
    const double colMark = kLeft, colSwatch = kLeft + 12, colDevice = kLeft + 30, colName = kLeft + 74,
                 colStart = kLeft + 196, colSize = kLeft + 272, colData = kLeft + 340, colLock = kLeft + 452,
                 colState = kLeft + 500, colFindings = kLeft + 600, colRun = kLeft + 664;
    const double rowStep = 18;
    auto cell = [&](Svg& s, double x, double cy, const std::string& text, const char* extra = "") {
        s << "<text x=\"" << x << "\" y=\"" << cy << "\"" << extra << ">" << Xml(text) << "</text>";
    };

    double tableRowY = tableY + rowStep;
    for (auto& p : parts) {
        const fs::Window& w = *p.window;
        std::string classes = "partition";
        classes += w.locked ? " locked" : " unlocked";
        if (p.moved) classes += " moved";
        if (p.resized) classes += " resized";
        if (p.written) classes += " written";
        if (w.state == fs::WindowState::Clobbered) classes += " clobbered";
        if (!p.findings.empty()) classes += " finding";
        if (p.row < 0) classes += " off-chip";
        const char* colour = kColours[p.colour];
        const bool changed = p.moved || p.resized || p.written || w.state == fs::WindowState::Clobbered;
        body << "<g" << Attr("class", classes) << Attr("data-device", std::to_string(w.index))
             << Attr("data-name", Xml(w.name)) << Attr("data-start", Hex(w.start)) << Attr("data-size", Hex(w.size))
             << Attr("data-length", Hex(p.dataLength)) << Attr("data-state", Xml(fs::StateText(w)))
             << Attr("data-row", std::to_string(p.row)) << ">";
        body << "<title>" << Xml(fs::Label(w)) << "</title>";

        if (p.row >= 0) {
            double x = at.X(w.start), right = at.X(uint64_t{w.start} + w.size), width = right - x;
            double top = rowsY + p.row * (kRowHeight + kRowGap);
            uint64_t shown = std::min<uint64_t>(p.dataLength, w.size);
            double dataWidth = width * static_cast<double>(shown) / static_cast<double>(w.size);
            body << "<rect class=\"window\" x=\"" << x << "\" y=\"" << top << "\" width=\"" << width << "\" height=\""
                 << kRowHeight << "\" fill=\"" << colour << "\" fill-opacity=\"0.3\"/>";
            body << "<rect class=\"data\" x=\"" << x << "\" y=\"" << top << "\" width=\"" << dataWidth
                 << "\" height=\"" << kRowHeight << "\" fill=\"" << colour << "\"/>";
            body << "<rect class=\"outline\" x=\"" << x << "\" y=\"" << top << "\" width=\"" << width
                 << "\" height=\"" << kRowHeight << "\" fill=\"none\" stroke=\"#212529\" stroke-width=\"1.2\""
                 << (w.locked ? "" : " stroke-dasharray=\"4 3\"") << "/>";
            // A band along the top: neighbours that both changed stay apart.
            if (changed) {
                double inset = std::min(3.0, width / 4);
                body << "<rect class=\"changed\" x=\"" << x + inset << "\" y=\"" << top + 2 << "\" width=\""
                     << width - 2 * inset << "\" height=\"5\" fill=\"" << kChanged << "\"/>";
            }
            // Corner marks, from the right: finding, lock. A box too
            // narrow for its device and the lock leaves the lock to the
            // table.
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
                label.clear();
            }
            if (!label.empty()) {
                if (badge > 0) FindingBadge(body, right - 10, top + 10);
                if (lock > 0) LockIcon(body, right - badge - 13, top + 3);
                body << "<text class=\"label\" x=\"" << x + 4 << "\" y=\"" << top + 16
                     << "\" font-size=\"12\" font-weight=\"bold\">" << Xml(named ? Clip(label, 40) : label)
                     << "</text>";
                std::string facts = Human(w.size);
                if (p.moved) facts += ", moved";
                if (p.resized) facts += ", resized";
                if (p.written) facts += ", written";
                if (static_cast<double>(CharCount(facts)) * kSmallChar > width - 8) facts = Human(w.size);
                if (static_cast<double>(CharCount(facts)) * kSmallChar <= width - 8) {
                    body << "<text class=\"facts\" x=\"" << x + 4 << "\" y=\"" << top + 34 << "\" font-size=\"10\">"
                         << Xml(facts) << "</text>";
                }
            } else {
                callouts.push_back({&p, x + width / 2, top + kRowHeight, x + width / 2,
                                    static_cast<double>(CharCount(device) + (p.findings.empty() ? 0 : 2)) * kLabelChar +
                                        6});
            }
        }

        // Its old place, above.
        if (anyGeometry && (p.moved || p.resized) && p.run != nullptr && p.run->geometry) {
            double x = at.X(p.run->oldStart), width = at.X(uint64_t{p.run->oldStart} + p.run->oldSize) - x;
            body << "<rect class=\"old\"" << Attr("data-start", Hex(p.run->oldStart))
                 << Attr("data-size", Hex(p.run->oldSize)) << " x=\"" << x << "\" y=\"" << beforeY << "\" width=\""
                 << width << "\" height=\"16\" fill=\"" << colour << "\" fill-opacity=\"0.35\" stroke=\"#212529\""
                 << " stroke-dasharray=\"3 2\"/>";
            std::string device = "mtd" + std::to_string(w.index);
            if (static_cast<double>(CharCount(device)) * kSmallChar + 6 <= width) {
                body << "<text x=\"" << x + 3 << "\" y=\"" << beforeY + 12 << "\" font-size=\"10\">" << device
                     << "</text>";
            }
        }

        // What the run wrote, below; a mark is at least a pixel wide.
        if (p.run != nullptr && anyWrites) {
            for (const char* what : {"erase", "program"}) {
                bool erase = what[0] == 'e';
                for (const Range& r : Merged(erase ? p.run->erased : p.run->programmed)) {
                    double x = at.X(r.from), width = std::max(1.0, at.X(r.to) - x);
                    body << "<rect" << Attr("class", what) << Attr("data-start", Hex(static_cast<uint32_t>(r.from)))
                         << Attr("data-length", Hex(static_cast<uint32_t>(r.to - r.from))) << " x=\"" << x
                         << "\" y=\"" << writtenY << "\" width=\"" << width << "\" height=\"12\" fill=\""
                         << (erase ? kErased : kProgrammed) << "\"/>";
                }
            }
        }

        // Its line of the table.
        body << "<g class=\"row\" font-family=\"monospace\" font-size=\"11\">";
        if (!p.findings.empty()) {
            body << "<text x=\"" << colMark << "\" y=\"" << tableRowY << "\" fill=\"" << kFinding
                 << "\" font-weight=\"bold\">!</text>";
        }
        body << "<rect x=\"" << colSwatch << "\" y=\"" << tableRowY - 10 << "\" width=\"12\" height=\"12\" fill=\""
             << colour << "\" stroke=\"#212529\" stroke-width=\"0.8\"/>";
        cell(body, colDevice, tableRowY, "mtd" + std::to_string(w.index), " font-weight=\"bold\"");
        cell(body, colName, tableRowY, Clip(w.name, 17));
        cell(body, colStart, tableRowY, Hex(w.start));
        cell(body, colSize, tableRowY, Human(w.size));
        std::string data = Hex(p.dataLength);
        if (w.size > 0) {
            data += " " + std::to_string(static_cast<unsigned>(uint64_t{p.dataLength} * 100 / w.size)) + "%";
        }
        cell(body, colData, tableRowY, data);
        cell(body, colLock, tableRowY, w.locked ? "locked" : "-");
        std::string state = w.state == fs::WindowState::Clobbered
                                ? "clobbered by mtd" + std::to_string(w.clobberedBy)
                                : fs::StateText(w);
        if (p.row < 0) state += ", off the chip";
        cell(body, colState, tableRowY, state);
        std::string numbers;
        for (size_t i = 0; i < p.findings.size() && i < 2; ++i) {
            numbers += (numbers.empty() ? "#" : " #") + std::to_string(p.findings[i]);
        }
        if (p.findings.size() == 3) numbers += " #" + std::to_string(p.findings[2]);
        if (p.findings.size() > 3) numbers += " +" + std::to_string(p.findings.size() - 2);
        if (!numbers.empty()) {
            cell(body, colFindings, tableRowY, numbers,
                 (std::string(" fill=\"") + kFinding + "\" font-weight=\"bold\"").c_str());
        }
        // "moved+resized from A S; erased X, programmed Y".
        std::string runCell;
        if (p.run != nullptr && p.run->geometry && (p.moved || p.resized)) {
            runCell = p.moved && p.resized ? "moved+resized from " + Hex(p.run->oldStart) + " " + Human(p.run->oldSize)
                      : p.moved            ? "moved from " + Hex(p.run->oldStart)
                                           : "resized from " + Human(p.run->oldSize);
        } else if (p.moved) {
            runCell = "moved or resized, not written since";
        }
        if (p.run != nullptr) {
            std::string writes;
            auto add = [&](const std::string& piece) { writes += (writes.empty() ? "" : ", ") + piece; };
            uint64_t erased = Bytes(Merged(p.run->erased)), programmed = Bytes(Merged(p.run->programmed));
            if (erased > 0) add("erased " + Human(erased));
            if (programmed > 0) add("programmed " + Human(programmed));
            if (p.run->entries > 0) {
                add(std::to_string(p.run->entries) + (p.run->entries == 1 ? " entry" : " entries") + " rewritten");
            }
            if (!writes.empty()) runCell += (runCell.empty() ? "" : "; ") + writes;
        }
        cell(body, colRun, tableRowY,
             runCell.empty() ? "-" : Clip(runCell, static_cast<size_t>((kWidth - 6 - colRun) / kTableChar)),
             changed ? (std::string(" fill=\"") + kChanged + "\"").c_str() : "");
        body << "</g></g>";
        tableRowY += rowStep;
    }

    // Callouts: spread left to right, then pulled back inside the chip.
    std::sort(callouts.begin(), callouts.end(), [](const Callout& a, const Callout& b) { return a.anchor < b.anchor; });
    double edge = kLeft;
    for (auto& co : callouts) {
        co.x = std::max(co.anchor, edge + co.width / 2);
        edge = co.x + co.width / 2 + 4;
    }
    edge = kRight;
    for (auto it = callouts.rbegin(); it != callouts.rend(); ++it) {
        it->x = std::min(it->x, edge - it->width / 2);
        edge = it->x - it->width / 2 - 4;
    }
    for (const auto& co : callouts) {
        const fs::Window& w = *co.p->window;
        body << "<g class=\"callout\"" << Attr("data-device", std::to_string(w.index)) << "><polyline points=\""
             << co.anchor << "," << co.boxBottom << " " << co.anchor << "," << rowsEnd + 8 << " " << co.x << ","
             << calloutY - 12 << "\" fill=\"none\" stroke=\"#495057\" stroke-width=\"1\"/>";
        body << "<rect x=\"" << co.x - co.width / 2 << "\" y=\"" << calloutY - 12 << "\" width=\"" << co.width
             << "\" height=\"16\" rx=\"3\" fill=\"" << kColours[co.p->colour] << "\" stroke=\"#212529\""
             << " stroke-width=\"0.8\"/>";
        body << "<text x=\"" << co.x << "\" y=\"" << calloutY
             << "\" text-anchor=\"middle\" font-size=\"12\" font-weight=\"bold\"";
        if (!co.p->findings.empty()) body << " fill=\"" << kFinding << "\"";
        body << ">mtd" << std::to_string(w.index) << (co.p->findings.empty() ? "" : " !") << "</text></g>";
    }

    // The key.
    {
        double x = kLeft;
        auto swatch = [&](const std::string& extra, const std::string& text) {
            body << "<rect x=\"" << x << "\" y=\"" << keyY - 10 << "\" width=\"18\" height=\"12\"" << extra << "/>";
            body << "<text x=\"" << x + 24 << "\" y=\"" << keyY << "\">" << Xml(text) << "</text>";
            x += 24 + static_cast<double>(CharCount(text)) * 6.2 + 18;
        };
        body << "<g class=\"key\" font-size=\"11\">";
        swatch(" fill=\"#8db4e2\" fill-opacity=\"0.3\" stroke=\"#212529\"", "partition");
        swatch(" fill=\"#8db4e2\" stroke=\"#212529\"", "its data length");
        swatch(" fill=\"none\" stroke=\"#212529\" stroke-dasharray=\"4 3\"", "unlocked");
        LockIcon(body, x, keyY - 11);
        body << "<text x=\"" << x + 16 << "\" y=\"" << keyY << "\">locked</text>";
        x += 70;
        swatch(std::string(" fill=\"") + kChanged + "\"",
               "moved, resized or written in the last run");
        FindingBadge(body, x + 7, keyY - 4);
        body << "<text x=\"" << x + 20 << "\" y=\"" << keyY << "\">finding of velq-sim check</text>";
        x += 20 + 26 * 6.2 + 18;
        swatch(" fill=\"url(#free-hatch)\" stroke=\"#adb5bd\"", "unused");
        body << "</g>";
    }

    // Table header.
    body << "<g class=\"table-head\" font-family=\"monospace\" font-size=\"11\" font-weight=\"bold\">";
    for (auto [x, title] : {std::pair{colDevice, "device"}, {colName, "name"}, {colStart, "start"}, {colSize, "size"},
                            {colData, "data length"}, {colLock, "lock"}, {colState, "state"}, {colFindings, "check"},
                            {colRun, "last run"}}) {
        cell(body, x, tableY, title);
    }
    body << "<line x1=\"" << kLeft << "\" y1=\"" << tableY + 4 << "\" x2=\"" << kRight << "\" y2=\"" << tableY + 4
         << "\" stroke=\"#adb5bd\"/></g>";

    // Unused space in the table too.
    y = tableRowY;
    for (const Range& r : free) {
        body << "<g class=\"row free-row\" font-family=\"monospace\" font-size=\"11\" fill=\"#495057\">";
        body << "<rect x=\"" << colSwatch << "\" y=\"" << y - 10
             << "\" width=\"12\" height=\"12\" fill=\"url(#free-hatch)\" stroke=\"#adb5bd\"/>";
        cell(body, colDevice, y, "unused");
        cell(body, colStart, y, Hex(static_cast<uint32_t>(r.from)));
        cell(body, colSize, y, Human(r.to - r.from));
        body << "</g>";
        y += rowStep;
    }

    // Findings of check, numbered as the table cites them.
    y += 18;
    body << "<g class=\"findings\" font-size=\"12\">";
    if (findings.empty()) {
        body << "<text class=\"sound\" x=\"" << kLeft << "\" y=\"" << y
             << "\" font-weight=\"bold\">velq-sim check: the flash is sound</text>";
        y += 18;
    } else {
        body << "<text x=\"" << kLeft << "\" y=\"" << y << "\" font-weight=\"bold\" fill=\"" << kFinding
             << "\">velq-sim check finds " << std::to_string(findings.size())
             << (findings.size() == 1 ? " thing" : " things") << " wrong ("
             << std::to_string(chipWide.size()) << " about the chip as a whole):</text>";
        y += 18;
        for (size_t i = 0; i < findings.size(); ++i) {
            bool wide = std::find(chipWide.begin(), chipWide.end(), i + 1) != chipWide.end();
            auto devices = NamedDevices(c, findings[i]);
            std::string list;
            for (int d : devices) list += (list.empty() ? "" : " ") + std::to_string(d);
            body << "<g" << Attr("class", wide ? "finding chip-wide" : "finding") << Attr("data-devices", list)
                 << ">";
            auto lines = Wrap("#" + std::to_string(i + 1) + " " + findings[i], 160);
            for (size_t k = 0; k < lines.size(); ++k) {
                body << "<text x=\"" << kLeft + (k == 0 ? 0 : 24) << "\" y=\"" << y << "\">" << Xml(lines[k])
                     << "</text>";
                y += 16;
            }
            body << "</g>";
        }
    }
    body << "</g>";
    double height = y + 12;

    svg << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" << kWidth << "\" height=\"" << height
        << "\" viewBox=\"0 0 " << kWidth << " " << height
        << "\" font-family=\"DejaVu Sans, Verdana, Arial, sans-serif\" fill=\"#212529\">\n"
        << "<title>" << Xml("Flash of the " + c.board + " board in " + root) << "</title>\n"
        << "<defs><pattern id=\"free-hatch\" patternUnits=\"userSpaceOnUse\" width=\"8\" height=\"8\""
        << " patternTransform=\"rotate(45)\"><rect width=\"8\" height=\"8\" fill=\"#f8f9fa\"/>"
        << "<line x1=\"0\" y1=\"0\" x2=\"0\" y2=\"8\" stroke=\"#ced4da\" stroke-width=\"3\"/></pattern></defs>\n"
        << "<rect width=\"" << kWidth << "\" height=\"" << height << "\" fill=\"#ffffff\"/>\n"
        << body.text << "\n</svg>\n";
    *out = std::move(svg.text);
    return true;
}

bool WriteFlashMap(const std::string& root, const std::string& file, std::string* error) {
    std::string svg;
    if (!DrawFlashMap(root, &svg, error)) return false;
    size_t slash = file.rfind('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
    std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
        *error = file + " names a folder, not a file";
        return false;
    }
    // A fresh temporary (O_EXCL: never one somebody planted) renamed over
    // FILE replaces whatever entry is there, a link included.
    std::string temp = folder + "/." + name + ".XXXXXX";
    base::Fd fd(::mkstemp(temp.data()));
    auto failed = [&] {
        *error = "cannot write " + file + ": " + std::strerror(errno);
        return false;
    };
    if (!fd) return failed();
    mode_t mask = ::umask(0);
    ::umask(mask);
    bool ok = ::fchmod(fd.Get(), 0666 & ~mask) == 0 && base::WriteFull(fd.Get(), svg.data(), svg.size()) &&
              fd.Close() == 0;
    if (!ok || ::rename(temp.c_str(), file.c_str()) != 0) {
        int saved = errno;
        ::unlink(temp.c_str());
        errno = saved;
        return failed();
    }
    return true;
}

}  // namespace velq::sim
