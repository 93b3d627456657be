// Lays out `velq-sim map`'s picture of a flash model: heading, address axis,
// the partitions' rows, the run's old places and writes, key, table and
// findings.
#include "sim/flash_map_drawing.hpp"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/sim/state_file.hpp"
#include "sim/xml_text.hpp"

namespace velq::sim::flashmap {
namespace {

using platform::sim::Hex;

// The chip's whole address range is drawn between kLeft and kRight, so one pixel stands for
// size/1160 bytes. kWidth is the canvas width, and it also bounds how much of the last-run column
// is kept.
constexpr double kWidth = 1200;
constexpr double kLeft = 20;
constexpr double kRight = 1180;
// Rows are 44 px tall and 50 px apart, and the constructor leaves out the gap after the last row.
// With two rows the bar is therefore 2 × 50 − 6 = 94 px high.
constexpr double kRowHeight = 44;
constexpr double kRowGap = 6;
// Average advance of the fonts used, to decide what fits where.
constexpr double kLabelChar = 7.4;  // 12 px bold sans-serif
// Sizes the unused-space labels, the facts line, the device names in the old-place lane and the
// room kept for the axis end labels.
constexpr double kSmallChar = 6.0;  // 10 px sans-serif
// Used only to clip the last-run column: (1200 − 6 − 684) / 6.7 gives 76 characters.
constexpr double kTableChar = 6.7;  // 11 px monospace

// Light enough for black text on the data part, distinct side by side.
constexpr const char* kColours[kPaletteSize] = {"#8db4e2", "#f6b26b", "#93c47d", "#e6a0a0", "#b4a7d6",
                                                "#ffd966", "#76d7c4", "#d5a6bd", "#c9b18c", "#a2c4c9"};
// kChanged colours the band on changed boxes, its swatch in the key and the last-run text of
// changed rows. kFinding colours the badges and the table's "!" and numbers.
constexpr const char* kChanged = "#d9480f";
constexpr const char* kFinding = "#c92a2a";
// Used only in the written lane, where the run's programmed and erased ranges are drawn in these
// two colours.
constexpr const char* kProgrammed = "#e03131";
constexpr const char* kErased = "#f59f00";

// Collects the body of the picture. Callers must escape any text with Xml before passing it in,
// because strings are appended exactly as given.
class Svg {
public:
    std::string text;
    Svg& operator<<(std::string_view part) {
        text.append(part);
        return *this;
    }
    // Numbers go through Num, so every coordinate and size in the body is written by the same
    // formatter.
    Svg& operator<<(double value) {
        text += Num(value);
        return *this;
    }
};

// Builds ` name="value"` with a leading space, ready to follow a tag name. The value is not
// escaped here, so callers wrap names and states in Xml themselves.
std::string Attr(std::string_view name, const std::string& value) {
    return " " + std::string(name) + "=\"" + value + "\"";
}

// Draws a dark padlock about 10 × 13 px whose top-left corner is at (x, y): a curved shackle above
// a filled body. The boxes and the key both use it.
void LockIcon(Svg& svg, double x, double y) {
    svg << "<g class=\"lock-icon\" transform=\"translate(" << x << "," << y << ")\">"
        << "<path d=\"M2 6V4a3 3 0 0 1 6 0v2\" fill=\"none\" stroke=\"#212529\" stroke-width=\"1.5\"/>"
        << "<rect x=\"0.5\" y=\"6\" width=\"9\" height=\"7\" rx=\"1\" fill=\"#212529\"/></g>";
}

// A red disc of radius 7 centred on (cx, cy). Its "!" sits 4 px below the centre so that it looks
// centred in 11 px type.
void FindingBadge(Svg& svg, double cx, double cy) {
    svg << "<g class=\"finding-badge\"><circle cx=\"" << cx << "\" cy=\"" << cy << "\" r=\"7\" fill=\"" << kFinding
        << "\"/><text x=\"" << cx << "\" y=\"" << cy + 4
        << "\" text-anchor=\"middle\" font-size=\"11\" font-weight=\"bold\" fill=\"#fff\">!</text></g>";
}

// The first step of 64 KiB times a power of two that puts at most `most`
// ticks on the chip.
uint64_t TickStep(uint64_t size, uint64_t most) {
    // For a 4 MiB chip and most = 8, the step goes 64 KiB (64 ticks), then 128 KiB (32), then 256
    // KiB (16), then 512 KiB (8), where it stops. A size of 0 keeps 64 KiB.
    uint64_t step = 64 * kKiB;
    while (size / step > most) step *= 2;
    return step;
}

// Lays the model out top to bottom: heading, address axis, the run's old
// places, the partitions' rows, the labels of narrow partitions, the run's
// writes, the key, the table and the findings.
class Drawing {
public:
    // Fixes every vertical position before anything is drawn. The optional lanes only add height
    // when the model has something to put in them. With no old places, no writes and two rows:
    // rowsY_ = 122, rowsEnd_ = 216, calloutY_ = 246, keyY_ = 284 and tableY_ = 326.
    Drawing(const FlashModel& m, std::string root) : m_(m), c_(m.config), root_(std::move(root)) {
        double y = kAxisY + 8;
        // The old-place lane sits between the axis and the partition rows, and only exists when
        // some partition's run record carries geometry.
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

    // Draws the body first, so the total height is known. It then puts the XML header, the svg
    // element, the defs and the background in front. The table lists the partitions first and the
    // unused ranges after them, one kRowStep apart.
    std::string Render() {
        Heading();
        Axis();
        LaneTitles();
        UnusedSpace();
        // The first table line sits one step below the header's baseline, clear of the rule drawn
        // 4 px under it.
        double rowY = tableY_ + kRowStep;
        for (const Partition& p : m_.parts) {
            PartitionGroup(p, rowY);
            rowY += kRowStep;
        }
        // Must come after every PartitionGroup. Box only collects the callouts, and spreading them
        // needs all of them at once.
        Callouts();
        Key();
        TableHead();
        for (const Range& r : m_.unused) {
            UnusedRow(r, rowY);
            rowY += kRowStep;
        }
        // Findings returns the baseline after its last line; the extra 12 px is the bottom margin.
        double height = Findings(rowY + 18) + 12;
        std::string svg;
        svg += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
        svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" + Num(kWidth) + "\" height=\"" +
               Num(height) + "\" viewBox=\"0 0 " + Num(kWidth) + " " + Num(height) +
               "\" font-family=\"DejaVu Sans, Verdana, Arial, sans-serif\" fill=\"#212529\">\n";
        // The board name and root come from outside, so they are escaped like all other text.
        svg += "<title>" + Xml("Flash of the " + c_.board + " board in " + root_) + "</title>\n";
        // The hatch is referenced by id from the unused space, its table swatches and the key. It
        // is an 8 px tile turned 45 degrees, carrying a 3 px grey stroke.
        svg +=
            "<defs><pattern id=\"free-hatch\" patternUnits=\"userSpaceOnUse\" width=\"8\" height=\"8\""
            " patternTransform=\"rotate(45)\"><rect width=\"8\" height=\"8\" fill=\"#f8f9fa\"/>"
            "<line x1=\"0\" y1=\"0\" x2=\"0\" y2=\"8\" stroke=\"#ced4da\" stroke-width=\"3\"/></pattern></defs>\n";
        // A white page is painted first, so the picture does not show whatever background it is
        // viewed on.
        svg += "<rect width=\"" + Num(kWidth) + "\" height=\"" + Num(height) + "\" fill=\"#ffffff\"/>\n";
        svg += body_.text + "\n</svg>\n";
        return svg;
    }

private:
    // Fixed baselines for the title, the chip line, the run line and the axis labels. Everything
    // lower down depends on the model and is set in the constructor.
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
        // anchor and boxBottom are fixed by Box. x starts equal to anchor, and Callouts then moves
        // it. width comes from the device name plus an optional " !".
        const Partition* p;
        double anchor;  // centre of the box
        double boxBottom;
        double x;  // centre of the label
        double width;
    };

    // Maps an address linearly onto the bar. On a 16 MiB chip, base + 8 MiB gives 20 + 0.5 × 1160
    // = 600. Addresses outside the chip are clamped to the ends, and a size of 0 puts everything
    // at kLeft instead of dividing by zero.
    double X(uint64_t address) const {
        if (c_.size == 0 || address <= c_.base) return kLeft;
        if (address >= uint64_t{c_.base} + c_.size) return kRight;
        return kLeft + static_cast<double>(address - c_.base) * (kRight - kLeft) / static_cast<double>(c_.size);
    }

    // The text is escaped here. extra is raw attribute text and must start with a space.
    void Cell(double x, double y, const std::string& text, const std::string& extra = "") {
        body_ << "<text x=\"" << x << "\" y=\"" << y << "\"" << extra << ">" << Xml(text) << "</text>";
    }

    void Heading() {
        // Every kind other than NOR is described as the disk.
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
            // Only partitions that have a run record count here. A clobbered partition that was
            // not moved, resized or written is not counted, although Changed() marks it.
            auto changed = std::count_if(m_.parts.begin(), m_.parts.end(), [](const Partition& p) {
                return p.run != nullptr && (p.moved || p.resized || p.written);
            });
            // The process number is shown only when it is positive.
            text = "Last update run" + (run.pid > 0 ? " (process " + std::to_string(run.pid) + ")" : std::string()) +
                   ": " + std::to_string(run.operations) + " flash operations, " + std::to_string(changed) +
                   " partitions moved, resized or written.";
            // Reports how many log lines were not understood, so a short count of operations can
            // be told apart from a damaged log.
            if (run.damaged > 0) {
                text += " sim/run.log: " + std::to_string(run.damaged) + " lines not understood, left out.";
            }
        }
        Cell(kLeft, kRunY, text, " class=\"run\" font-size=\"13\"");
    }

    // Full addresses at the ends, offsets in between where they leave the
    // end labels room.
    void Axis() {
        // Grid lines run from just above the axis down to rowsEnd_, so they cross every partition
        // row.
        body_ << "<g class=\"axis\" font-size=\"10\" fill=\"#495057\">";
        const uint64_t step = TickStep(c_.size, 8);
        // Keeps 90 px, ten small characters plus 30, free beside each end, so that offset labels
        // never run into the full hex addresses written there.
        const double endRoom = 10 * kSmallChar + 30;
        // The size > 0 test draws no grid at all for an empty chip. Otherwise a single line would
        // be drawn at kLeft.
        for (uint64_t offset = 0; offset <= c_.size && c_.size > 0; offset += step) {
            double x = X(c_.base + offset);
            body_ << "<line x1=\"" << x << "\" y1=\"" << kAxisY - 4 << "\" x2=\"" << x << "\" y2=\"" << rowsEnd_
                  << "\" stroke=\"#dee2e6\" stroke-width=\"1\"/>";
            // Offset 0 is skipped because the base address is already written there. Ticks near
            // either end keep their line but lose their label.
            if (offset == 0 || x < kLeft + endRoom || x > kRight - endRoom) continue;
            Cell(x, kAxisY - 8, "+" + Human(offset), " text-anchor=\"middle\"");
        }
        Cell(kLeft, kAxisY - 8, Hex(c_.base));
        // The last address is added up in 64 bits so that base + size cannot wrap, then narrowed
        // for Hex.
        Cell(kRight, kAxisY - 8, Hex(static_cast<uint32_t>(uint64_t{c_.base} + c_.size - 1)), " text-anchor=\"end\"");
        body_ << "</g>";
    }

    void LaneTitles() {
        const std::string style = " class=\"lane\" font-size=\"10\" font-style=\"italic\" fill=\"#495057\"";
        // Each lane title appears only when its lane was given room in the constructor.
        if (m_.anyGeometry)
            Cell(kLeft, beforeY_ - 4, "before the last run (windows moved or resized since, dashed):", style);
        Cell(kLeft, rowsY_ - 4,
             "partitions now (solid outline: locked, dashed: unlocked; darker part: data length):", style);
        if (m_.anyWrites)
            Cell(kLeft, writtenY_ - 4, "written in the last run (orange: erased, red: programmed):", style);
    }

    // Hatched under all rows of the partitions.
    void UnusedSpace() {
        // Each unused range is hatched over the full height of all the rows. Because this comes
        // before the partition groups in the body, the boxes are painted over the hatch.
        for (const Range& r : m_.unused) {
            double x = X(r.from), w = X(r.to) - x;
            body_ << "<g class=\"free\"" << Attr("data-start", Hex(static_cast<uint32_t>(r.from)))
                  << Attr("data-size", Hex(static_cast<uint32_t>(r.to - r.from))) << "><rect x=\"" << x << "\" y=\""
                  << rowsY_ << "\" width=\"" << w << "\" height=\"" << rowsEnd_ - rowsY_
                  << "\" fill=\"url(#free-hatch)\" stroke=\"#adb5bd\" stroke-width=\"1\"/>";
            std::string label = "unused " + Human(r.to - r.from);
            // A 14-character label needs 14 × 6 + 8 = 92 px. Narrower ranges stay unlabelled and
            // are still named in the table.
            if (static_cast<double>(CharCount(label)) * kSmallChar + 8 <= w) {
                Cell(x + w / 2, (rowsY_ + rowsEnd_) / 2 + 4, label,
                     " text-anchor=\"middle\" font-size=\"11\" fill=\"#495057\"");
            }
            body_ << "</g>";
        }
    }

    // Adds clobbered windows to the run's own changes. This decides both the orange band and the
    // colour of the last-run cell.
    static bool Changed(const Partition& p) {
        return p.moved || p.resized || p.written || p.window->state == fs::WindowState::Clobbered;
    }

    // One partition: its box, its old place, what the run wrote and its
    // line of the table, in one group.
    void PartitionGroup(const Partition& p, double rowY) {
        // Everything for one partition goes into one group. Its class list and data attributes
        // describe it without having to read the drawing.
        const fs::Window& w = *p.window;
        std::string classes = "partition";
        classes += w.locked ? " locked" : " unlocked";
        if (p.moved) classes += " moved";
        if (p.resized) classes += " resized";
        if (p.written) classes += " written";
        if (w.state == fs::WindowState::Clobbered) classes += " clobbered";
        if (!p.findings.empty()) classes += " finding";
        // A negative row means the partition is not drawn in the bar: a size of 0 is called empty,
        // anything else off-chip. Such partitions still get their table line.
        if (p.row < 0) classes += w.size == 0 ? " empty" : " off-chip";
        body_ << "<g" << Attr("class", classes) << Attr("data-device", std::to_string(w.index))
              << Attr("data-name", Xml(w.name)) << Attr("data-start", Hex(w.start)) << Attr("data-size", Hex(w.size))
              << Attr("data-length", Hex(p.dataLength)) << Attr("data-state", Xml(fs::StateText(w)))
              << Attr("data-row", std::to_string(p.row)) << ">";
        // Gives the whole group a hover text.
        body_ << "<title>" << Xml(fs::Label(w)) << "</title>";
        if (p.row >= 0) Box(p);
        // An old place is drawn only when its lane exists, the partition moved or resized, and the
        // run recorded its former geometry.
        if (m_.anyGeometry && (p.moved || p.resized) && p.run != nullptr && p.run->geometry) OldPlace(p);
        if (m_.anyWrites && p.run != nullptr) Writes(p);
        TableRow(p, rowY);
        body_ << "</g>";
    }

    void Box(const Partition& p) {
        const fs::Window& w = *p.window;
        const char* colour = kColours[p.colour];
        double x = X(w.start), right = X(uint64_t{w.start} + w.size), width = right - x;
        // Rows are stacked downward from rowsY_ by row index.
        double top = rowsY_ + p.row * (kRowHeight + kRowGap);
        // The data length is capped at the window size, so the dark part never overhangs the box.
        // A 0x8000 length in a 0x20000 window 200 px wide fills 50 px.
        double dataWidth = width * static_cast<double>(std::min(p.dataLength, w.size)) / static_cast<double>(w.size);
        // Three layers in order: a pale fill for the whole window, the opaque data part from its
        // left edge, then the outline, which is dashed when the window is unlocked.
        body_ << "<rect class=\"window\" x=\"" << x << "\" y=\"" << top << "\" width=\"" << width << "\" height=\""
              << kRowHeight << "\" fill=\"" << colour << "\" fill-opacity=\"0.3\"/>";
        body_ << "<rect class=\"data\" x=\"" << x << "\" y=\"" << top << "\" width=\"" << dataWidth << "\" height=\""
              << kRowHeight << "\" fill=\"" << colour << "\"/>";
        body_ << "<rect class=\"outline\" x=\"" << x << "\" y=\"" << top << "\" width=\"" << width << "\" height=\""
              << kRowHeight << "\" fill=\"none\" stroke=\"#212529\" stroke-width=\"1.2\""
              << (w.locked ? "" : " stroke-dasharray=\"4 3\"") << "/>";
        // A band along the top: neighbours that both changed stay apart.
        if (Changed(p)) {
            // The inset is at most 3 px, and a quarter of the width on very narrow boxes, so the
            // band always stays inside its box.
            double inset = std::min(3.0, width / 4);
            body_ << "<rect class=\"changed\" x=\"" << x + inset << "\" y=\"" << top + 2 << "\" width=\""
                  << width - 2 * inset << "\" height=\"5\" fill=\"" << kChanged << "\"/>";
        }
        // Corner marks, from the right: finding, lock. A box too narrow for
        // its device and the lock leaves the lock to the table; one too
        // narrow for its device is named below the bar.
        std::string device = "mtd" + std::to_string(w.index);
        // Keeps 4 px of padding on each side, plus the width taken by the corner marks.
        auto fits = [&](const std::string& text, double marks) {
            return static_cast<double>(CharCount(text)) * kLabelChar <= width - 8 - marks;
        };
        // The badge takes 16 px and the lock 14 px; a mark that is absent takes none.
        double badge = p.findings.empty() ? 0 : 16, lock = w.locked ? 14 : 0;
        std::string label = device + " " + w.name;
        // Tries in turn: "mtdN name" with both marks, then "mtdN" with both marks, then "mtdN"
        // without the lock, and finally a callout. For a 100 px locked box, "mtd3 kernel" needs
        // 81.4 px but only 78 px is free, so it falls back to "mtd3".
        bool named = fits(label, badge + lock);
        if (!named && fits(device, badge + lock)) {
            label = device;
        } else if (!named && fits(device, badge)) {
            label = device;
            lock = 0;
        } else if (!named) {
            // Counts 2 more characters when there are findings, for the " !" the callout adds. The
            // early return leaves the box with no label, marks or facts.
            double labelWidth = static_cast<double>(CharCount(device) + (p.findings.empty() ? 0 : 2)) * kLabelChar + 6;
            callouts_.push_back({&p, x + width / 2, top + kRowHeight, x + width / 2, labelWidth});
            return;
        }
        // The badge sits in the top-right corner and the lock just left of it, shifted by the
        // badge's width when there is one.
        if (badge > 0) FindingBadge(body_, right - 10, top + 10);
        if (lock > 0) LockIcon(body_, right - badge - 13, top + 3);
        Cell(x + 4, top + 16, label, " class=\"label\" font-size=\"12\" font-weight=\"bold\"");
        std::string facts = Human(w.size);
        if (p.moved) facts += ", moved";
        if (p.resized) facts += ", resized";
        if (p.written) facts += ", written";
        // If the changes do not fit, only the size is shown. If even that does not fit, the facts
        // line is left out.
        if (static_cast<double>(CharCount(facts)) * kSmallChar > width - 8) facts = Human(w.size);
        if (static_cast<double>(CharCount(facts)) * kSmallChar <= width - 8) {
            Cell(x + 4, top + 34, facts, " class=\"facts\" font-size=\"10\"");
        }
    }

    // Where the window was before the run, in the lane above the bar.
    void OldPlace(const Partition& p) {
        // A dashed, paler copy of the box at the old start and size. It is labelled with the
        // device only when the name fits with 6 px to spare.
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
        // Erasures are drawn before programming, so programmed marks are painted over erased ones
        // at the same place. The 1 px minimum keeps tiny writes visible.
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
        // Moved and resized gives both the old start and the old size, moved alone the old start,
        // resized alone the old size. Without geometry, only a move is mentioned, and only in
        // general terms.
        if (p.run != nullptr && p.run->geometry && (p.moved || p.resized)) {
            text = p.moved && p.resized ? "moved+resized from " + Hex(p.run->oldStart) + " " + Human(p.run->oldSize)
                   : p.moved            ? "moved from " + Hex(p.run->oldStart)
                                        : "resized from " + Human(p.run->oldSize);
        } else if (p.moved) {
            text = "moved or resized, not written since";
        }
        // With no run record there are no writes to describe, so any text about geometry is
        // returned on its own.
        if (p.run == nullptr) return text;
        std::string writes;
        auto add = [&](const std::string& piece) { writes += (writes.empty() ? "" : ", ") + piece; };
        // Byte totals are taken from Merged ranges, the same ranges that Writes draws.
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
        // A floored percentage, worked out in 64 bits so that multiplying by 100 cannot wrap:
        // 0x8000 of 0x20000 gives 25%. It is left out for a size of 0 rather than dividing by
        // zero.
        if (w.size > 0) data += " " + std::to_string(uint64_t{p.dataLength} * 100 / w.size) + "%";
        Cell(kColData, y, data);
        Cell(kColLock, y, w.locked ? "locked" : "-");
        std::string state = w.state == fs::WindowState::Clobbered ? "clobbered by mtd" + std::to_string(w.clobberedBy)
                                                                  : fs::StateText(w);
        if (p.row < 0) state += w.size == 0 ? ", empty" : ", off the chip";
        Cell(kColState, y, state);
        // At most three numbers fit.
        std::string numbers;
        // Up to three findings are listed in full. With more, the first two are shown and then a
        // count: five findings numbered 1, 4, 6, 7 and 9 give "#1 #4 +3".
        for (size_t i = 0; i < p.findings.size(); ++i) {
            if (i == 2 && p.findings.size() > 3) {
                numbers += " +" + std::to_string(p.findings.size() - 2);
                break;
            }
            numbers += (i == 0 ? "#" : " #") + std::to_string(p.findings[i]);
        }
        if (!numbers.empty()) Cell(kColFindings, y, numbers, red);
        std::string run = LastRun(p);
        // Clipped to the 76 characters that fit before the right margin. The text is orange when
        // Changed() holds.
        Cell(kColRun, y, run.empty() ? "-" : Clip(run, static_cast<size_t>((kWidth - 6 - kColRun) / kTableChar)),
             Changed(p) ? std::string(" fill=\"") + kChanged + "\"" : "");
        body_ << "</g>";
    }

    // Spread left to right, then pulled back inside the chip.
    void Callouts() {
        // Labels are handled from left to right by box centre. The first pass pushes each label
        // right until it clears the one before it by 4 px.
        std::sort(callouts_.begin(), callouts_.end(),
                  [](const Callout& a, const Callout& b) { return a.anchor < b.anchor; });
        double edge = kLeft;
        for (auto& co : callouts_) {
            co.x = std::max(co.anchor, edge + co.width / 2);
            edge = co.x + co.width / 2 + 4;
        }
        // The second pass walks back from the right edge and pulls labels left so that none passes
        // kRight. With anchors at 100 and 110 and widths of 40, the labels end at 100 and 144.
        edge = kRight;
        for (auto it = callouts_.rbegin(); it != callouts_.rend(); ++it) {
            it->x = std::min(it->x, edge - it->width / 2);
            edge = it->x - it->width / 2 - 4;
        }
        for (const auto& co : callouts_) {
            const fs::Window& w = *co.p->window;
            // The leader line drops from the box's bottom to 8 px below the bar, then slants to
            // the label, whose 16 px box has its top at calloutY_ − 12.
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
        // Each entry moves x on by about 6.2 px per character plus an 18 px gap. A swatch takes 24
        // px before its text.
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
        // The lock entry has no swatch: the icon itself stands in for one, followed by a 16 px
        // step.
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
        // The mark and swatch columns have no heading.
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
        // The rule sits 4 px below the headings' baseline and spans the full width of the bar.
        body_ << "<line x1=\"" << kLeft << "\" y1=\"" << tableY_ + 4 << "\" x2=\"" << kRight << "\" y2=\""
              << tableY_ + 4 << "\" stroke=\"#adb5bd\"/></g>";
    }

    // Unused ranges are listed after the partitions, with the same hatch as their swatch and no
    // name, lock or state.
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
        // With no findings a single line is written, and the height it adds is returned.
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
            // chipWide holds 1-based finding numbers, the same numbers the table and this list
            // print, hence the i + 1.
            bool wide = std::find(m_.chipWide.begin(), m_.chipWide.end(), i + 1) != m_.chipWide.end();
            std::string devices;
            // The devices a finding names go into a space-separated data attribute on its group.
            for (int d : NamedDevices(c_, m_.findings[i])) devices += (devices.empty() ? "" : " ") + std::to_string(d);
            body_ << "<g" << Attr("class", wide ? "finding chip-wide" : "finding") << Attr("data-devices", devices)
                  << ">";
            // Long findings are wrapped at 160 characters. Continuation lines are indented 24 px,
            // and every line takes 16 px.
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

    // Both references point into the model, and the callouts hold pointers into m_.parts. The
    // model must therefore stay unchanged for as long as the Drawing lives.
    const FlashModel& m_;
    const fs::Config& c_;
    std::string root_;
    Svg body_;
    std::vector<Callout> callouts_;
    // Set once by the constructor and read by every drawing step.
    double beforeY_ = 0, rowsY_ = 0, rowsEnd_ = 0, calloutY_ = 0, writtenY_ = 0, keyY_ = 0, tableY_ = 0;
};

}  // namespace

// Render appends to body_ and callouts_, so each Drawing is rendered exactly once. A temporary
// guarantees this.
std::string Draw(const FlashModel& model, const std::string& root) { return Drawing(model, root).Render(); }

}  // namespace velq::sim::flashmap
