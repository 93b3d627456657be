// The tests of velq-sim map read its drawing back through this: a strict
// XML reader, and the map of one appliance with its partitions by device.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "tests/support/appliance.hpp"
#include "tests/support/temp_dir.hpp"
#include "velq/mtd.h"

namespace velq::test::svg {

// ---- a strict reader of the drawing ------------------------------------------------

struct Element {
    std::string name;
    std::map<std::string, std::string> attrs;
    std::vector<Element> children;
    // Pieces of text separated by child elements are appended here without a separator.
    std::string text;  // character data directly inside

    // A missing attribute reads as empty, the same as one set to "".
    std::string Attr(const std::string& key) const {
        auto it = attrs.find(key);
        return it == attrs.end() ? "" : it->second;
    }
    // Padding both sides with blanks makes the match whole-word: class="old written" has written,
    // class="rewritten" does not.
    bool HasClass(std::string_view wanted) const {
        std::string classes = " " + Attr("class") + " ";
        return classes.find(" " + std::string(wanted) + " ") != std::string::npos;
    }
    // strtod yields 0 for a missing or non-numeric attribute, so such a value cannot be told from
    // a real zero.
    double Number(const std::string& key) const { return std::strtod(Attr(key).c_str(), nullptr); }
    // Every character data below, elements joined by a blank.
    std::string AllText() const {
        std::string all = text;
        // Own text comes first, then each child's in order, so text that follows a child is listed
        // before that child's.
        for (const auto& child : children) all += " " + child.AllText();
        return all;
    }
    // Visits an element before its children, depth first, so every search returns matches in
    // document order.
    void Walk(const std::function<void(const Element&)>& visit) const {
        visit(*this);
        for (const auto& child : children) child.Walk(visit);
    }
    // An empty cls accepts any class. The pointers point into this tree and stay valid only while
    // it is neither changed nor moved.
    std::vector<const Element*> FindAll(std::string_view tag, std::string_view cls) const {
        std::vector<const Element*> found;
        Walk([&](const Element& e) {
            if (e.name == tag && (cls.empty() || e.HasClass(cls))) found.push_back(&e);
        });
        return found;
    }
    // The first match in document order, or null when there is none.
    const Element* Find(std::string_view tag, std::string_view cls) const {
        auto all = FindAll(tag, cls);
        return all.empty() ? nullptr : all.front();
    }
};

// Elements, double-quoted attributes, the five named entities and numeric
// references, an XML declaration, comments. Anything else is an error, so
// text from the appliance that escapes its place fails the parse.
class XmlReader {
public:
    // Keeps only a view, so the text must outlive the reader.
    explicit XmlReader(std::string_view in) : in_(in) {}

    // Only a declaration at the very first byte is skipped; a comment before the root fails as an
    // element without a name.
    std::optional<Element> Read(std::string* error) {
        Element root;
        if (in_.starts_with("<?xml")) {
            size_t end = in_.find("?>");
            if (end == std::string_view::npos) return Fail(error, "unterminated declaration");
            at_ = end + 2;
        }
        SkipBlanks();
        // why_ holds the reason of whichever Error call stopped the parse.
        if (!ReadElement(&root)) return Fail(error, why_);
        SkipBlanks();
        // Anything but blanks after the root, even a comment, is an error.
        if (at_ != in_.size()) return Fail(error, "text after the root element");
        return root;
    }

private:
    std::optional<Element> Fail(std::string* error, const std::string& why) {
        *error = why + " at byte " + std::to_string(at_);
        return std::nullopt;
    }
    // Records the reason and returns false, so nested reads stop with a plain return false.
    bool Error(const std::string& why) {
        why_ = why;
        return false;
    }
    void SkipBlanks() {
        while (at_ < in_.size() && std::strchr(" \t\r\n", in_[at_]) != nullptr) ++at_;
    }
    // Accepts letters, digits and - _ : . and may return empty, which each caller treats as an
    // error; the cast keeps isalnum defined for bytes above 0x7F.
    std::string Name() {
        size_t start = at_;
        while (at_ < in_.size() && (std::isalnum(static_cast<unsigned char>(in_[at_])) || in_[at_] == '-' ||
                                    in_[at_] == '_' || in_[at_] == ':' || in_[at_] == '.')) {
            ++at_;
        }
        return std::string(in_.substr(start, at_ - start));
    }
    // Appends the decoded form of one attribute value or run of text to out.
    bool Decode(std::string_view raw, std::string* out) {
        for (size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '<') return Error("'<' in text or value");
            if (raw[i] != '&') {
                *out += raw[i];
                continue;
            }
            // The reference ends at the next ';'; a '&' with none after it is an error, not
            // literal text.
            size_t end = raw.find(';', i);
            if (end == std::string_view::npos) return Error("'&' without ';'");
            std::string_view ref = raw.substr(i + 1, end - i - 1);
            static const std::map<std::string_view, char> kNamed = {
                {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
            if (auto it = kNamed.find(ref); it != kNamed.end()) {
                *out += it->second;
            } else if (ref.starts_with("#")) {
                // "&#x26;" and "&#38;" both give '&'; only codes 1 to 0x7F decode, so a reference
                // to any other character fails the parse.
                long code = ref.starts_with("#x") ? std::strtol(std::string(ref.substr(2)).c_str(), nullptr, 16)
                                                  : std::strtol(std::string(ref.substr(1)).c_str(), nullptr, 10);
                if (code <= 0 || code > 0x7F) return Error("numeric reference this reader does not decode");
                *out += static_cast<char>(code);
            } else {
                return Error("unknown entity &" + std::string(ref) + ";");
            }
            i = end;
        }
        return true;
    }
    // Reads one element from its '<' through its end tag or "/>", with its attributes, text and
    // children, recursing once per child.
    bool ReadElement(Element* e) {
        if (at_ >= in_.size() || in_[at_] != '<') return Error("expected an element");
        ++at_;
        e->name = Name();
        if (e->name.empty()) return Error("element without a name");
        for (;;) {
            SkipBlanks();
            if (in_.substr(at_).starts_with("/>")) {
                at_ += 2;
                return true;
            }
            if (in_.substr(at_).starts_with(">")) {
                ++at_;
                break;
            }
            std::string key = Name();
            // An attribute must be name="value", with no blanks around '=' and double quotes only.
            if (key.empty() || !in_.substr(at_).starts_with("=\"")) return Error("malformed attribute");
            at_ += 2;
            size_t end = in_.find('"', at_);
            if (end == std::string_view::npos) return Error("unterminated attribute value");
            std::string value;
            if (!Decode(in_.substr(at_, end - at_), &value)) return false;
            // A second attribute of the same name is refused rather than replacing the first.
            if (!e->attrs.emplace(key, value).second) return Error("attribute " + key + " twice");
            at_ = end + 1;
        }
        for (;;) {
            if (at_ >= in_.size()) return Error("</" + e->name + "> missing");
            std::string_view rest = in_.substr(at_);
            // The end tag must carry this element's name; blanks may come before its '>'.
            if (rest.starts_with("</")) {
                at_ += 2;
                if (Name() != e->name) return Error("</...> does not close <" + e->name + ">");
                SkipBlanks();
                if (at_ >= in_.size() || in_[at_] != '>') return Error("malformed end tag");
                ++at_;
                return true;
            }
            // Comments inside an element are skipped; a CDATA section or processing instruction is
            // not, since "<!" or "<?" then reads as an element without a name.
            if (rest.starts_with("<!--")) {
                size_t end = rest.find("-->");
                if (end == std::string_view::npos) return Error("unterminated comment");
                at_ += end + 3;
                continue;
            }
            if (rest.starts_with("<")) {
                e->children.emplace_back();
                if (!ReadElement(&e->children.back())) return false;
                continue;
            }
            size_t end = rest.find('<');
            if (end == std::string_view::npos) end = rest.size();
            // XML forbids "]]>" in character data.
            if (rest.substr(0, end).find("]]>") != std::string_view::npos) return Error("']]>' in text");
            if (!Decode(rest.substr(0, end), &e->text)) return false;
            at_ += end;
        }
    }

    std::string_view in_;
    size_t at_ = 0;
    std::string why_;
};

// Every byte sequence a well-formed UTF-8 character, none a control
// character XML forbids.
inline bool ValidXmlUtf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        auto byte = static_cast<unsigned char>(text[i]);
        // The lead byte fixes the length: below 0x80 one byte, 0xC2 to 0xDF two, 0xE0 to 0xEF
        // three, 0xF0 to 0xF4 four; any other lead, a stray continuation byte or 0xFF, gives 0. EF
        // BF BD has lead 0xEF, so length 3.
        size_t n = byte < 0x80                    ? 1
                   : byte >= 0xC2 && byte <= 0xDF ? 2
                   : byte >= 0xE0 && byte <= 0xEF ? 3
                   : byte >= 0xF0 && byte <= 0xF4 ? 4
                                                  : 0;
        // A sequence cut off by the end of the text fails as well.
        if (n == 0 || i + n > text.size()) return false;
        // Among single bytes, only controls below 0x20 other than tab, LF and CR are refused.
        if (n == 1 && byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') return false;
        for (size_t k = 1; k < n; ++k) {
            // Each following byte must have 10 as its top two bits, as BF and BD do.
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        }
        i += n;
    }
    return true;
}

// ---- drawing a map ---------------------------------------------------------------------

// The map's scale: the chip spans this many pixels.
constexpr double kBarWidth = 1160;

// One drawing: the command's result, the SVG text, its parsed tree and its partition groups.
// partitions points into root, so the Map must stay where DrawMap filled it; a copy's pointers
// would still point into the first Map's tree.
struct Map {
    ProcessResult result;
    std::string svg;
    Element root;
    std::map<int, const Element*> partitions;  // by data-device

    // A missing device records a non-fatal failure and returns an empty element, so the test goes
    // on: its attributes read empty and its Find returns null.
    const Element& Partition(int device) const {
        auto it = partitions.find(device);
        if (it == partitions.end()) {
            ADD_FAILURE() << "no partition " << device;
            static const Element kNone;
            return kNone;
        }
        return *it->second;
    }
};

// velq-sim map ROOT -o FILE; the drawing read back (failing the test when
// the command fails or the drawing is not well-formed SVG).
inline void DrawMap(const Appliance& box, const std::string& file, Map* map) {
    // The ASSERTs here end only this function; callers wrap it in ASSERT_NO_FATAL_FAILURE to stop
    // the test too.
    map->result = box.Sim("map", {"-o", file});
    ASSERT_EQ(map->result.status, 0) << map->result.output;
    map->svg = ReadFile(file);
    // UTF-8 and control characters are checked over the raw bytes first, since XmlReader does not
    // check them.
    ASSERT_TRUE(ValidXmlUtf8(map->svg));
    std::string error;
    auto root = XmlReader(map->svg).Read(&error);
    ASSERT_TRUE(root.has_value()) << error << "\n" << map->svg;
    map->root = std::move(*root);
    ASSERT_EQ(map->root.name, "svg");
    EXPECT_EQ(map->root.Attr("xmlns"), "http://www.w3.org/2000/svg");
    EXPECT_EQ(map->root.Attr("version"), "1.1");
    // Plain drawing: no script, no reference outside the file.
    map->root.Walk([](const Element& e) {
        EXPECT_NE(e.name, "script");
        EXPECT_NE(e.name, "foreignObject");
        for (const auto& [key, value] : e.attrs) {
            EXPECT_FALSE(key.starts_with("on")) << key;
            if (key.ends_with("href")) {
                EXPECT_TRUE(value.starts_with("#")) << value;
            }
            // Equal positions mean either no url( at all, both npos, or that the first url( is a
            // local url(#.
            EXPECT_EQ(value.find("url("), value.find("url(#")) << value;
        }
    });
    for (const Element* g : map->root.FindAll("g", "partition")) {
        // atoi gives 0 for a missing or non-numeric data-device, so such a group is filed as
        // device 0.
        int device = std::atoi(g->Attr("data-device").c_str());
        // A device drawn twice is reported, and the first group stays in the map.
        EXPECT_TRUE(map->partitions.emplace(device, g).second) << "partition " << device << " twice";
    }
}

// Eight upper-case hex digits after 0x, as the map's data attributes carry them: 0x1F0000 gives
// "0x001F0000".
inline std::string HexWord(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// A partition counts as changed by any of the three classes or by a changed rect inside it.
inline bool IsMarkedChanged(const Element& g) {
    return g.HasClass("moved") || g.HasClass("resized") || g.HasClass("written") || g.Find("rect", "changed");
}

}  // namespace velq::test::svg
