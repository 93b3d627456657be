// Each "velq_" code page converter against an independent converter of the
// same code page: glibc's iconv, or, for Mac Greek (which glibc lacks), the
// mapping table of Python's mac_greek codec, generated from Apple's GREEK.TXT.
#include <gtest/gtest.h>
#include <iconv.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tests/lib/unicode_fixture.hpp"
#include "velq/unicode.h"

namespace {

using velq::test::unicode_fixture::FromCodepage;
using velq::test::unicode_fixture::Hex;
using velq::test::unicode_fixture::ToCodepage;

std::string Show(const std::optional<std::string>& bytes) { return bytes ? "[" + Hex(*bytes) + "]" : "(none)"; }

std::string Utf8(char32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

// Splits UTF-8 text into its characters.
std::vector<std::string> Characters(std::string_view text) {
    std::vector<std::string> out;
    for (size_t i = 0; i < text.size();) {
        auto lead = static_cast<unsigned char>(text[i]);
        size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        out.emplace_back(text.substr(i, len));
        i += len;
    }
    return out;
}

// A whole conversion by glibc's iconv; nothing when it rejects the input.
std::optional<std::string> Iconv(const char* to, const char* from, std::string_view in) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(static_cast<intptr_t>(-1))) {
        ADD_FAILURE() << "iconv has no conversion " << from << " -> " << to;
        return std::nullopt;
    }
    std::string input(in);
    std::string out(in.size() * 8 + 16, '\0');
    char* inPtr = input.data();
    size_t inLeft = input.size();
    char* outPtr = out.data();
    size_t outLeft = out.size();
    size_t rc = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    if (rc != static_cast<size_t>(-1)) rc = iconv(cd, nullptr, nullptr, &outPtr, &outLeft);
    iconv_close(cd);
    if (rc == static_cast<size_t>(-1)) return std::nullopt;
    out.resize(out.size() - outLeft);
    return out;
}

// Bytes 0x80-0xFF of Mac Greek.
const char32_t kMacGreekHigh[128] = {
    0x00C4, 0x00B9, 0x00B2, 0x00C9, 0x00B3, 0x00D6, 0x00DC, 0x0385, 0x00E0, 0x00E2, 0x00E4, 0x0384, 0x00A8,
    0x00E7, 0x00E9, 0x00E8, 0x00EA, 0x00EB, 0x00A3, 0x2122, 0x00EE, 0x00EF, 0x2022, 0x00BD, 0x2030, 0x00F4,
    0x00F6, 0x00A6, 0x20AC, 0x00F9, 0x00FB, 0x00FC, 0x2020, 0x0393, 0x0394, 0x0398, 0x039B, 0x039E, 0x03A0,
    0x00DF, 0x00AE, 0x00A9, 0x03A3, 0x03AA, 0x00A7, 0x2260, 0x00B0, 0x00B7, 0x0391, 0x00B1, 0x2264, 0x2265,
    0x00A5, 0x0392, 0x0395, 0x0396, 0x0397, 0x0399, 0x039A, 0x039C, 0x03A6, 0x03AB, 0x03A8, 0x03A9, 0x03AC,
    0x039D, 0x00AC, 0x039F, 0x03A1, 0x2248, 0x03A4, 0x00AB, 0x00BB, 0x2026, 0x00A0, 0x03A5, 0x03A7, 0x0386,
    0x0388, 0x0153, 0x2013, 0x2015, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x0389, 0x038A, 0x038C, 0x038E,
    0x03AD, 0x03AE, 0x03AF, 0x03CC, 0x038F, 0x03CD, 0x03B1, 0x03B2, 0x03C8, 0x03B4, 0x03B5, 0x03C6, 0x03B3,
    0x03B7, 0x03B9, 0x03BE, 0x03BA, 0x03BB, 0x03BC, 0x03BD, 0x03BF, 0x03C0, 0x03CE, 0x03C1, 0x03C3, 0x03C4,
    0x03B8, 0x03C9, 0x03C2, 0x03C7, 0x03C5, 0x03B6, 0x03CA, 0x03CB, 0x0390, 0x03B0, 0x00AD,
};

// An independent converter: text of the code page <-> UTF-8.
struct Reference {
    std::function<std::optional<std::string>(const std::string&)> decode;
    std::function<std::optional<std::string>(const std::string&)> encode;
};

Reference IconvReference(const char* name) {
    return {[name](const std::string& bytes) { return Iconv("UTF-8", name, bytes); },
            [name](const std::string& utf8) { return Iconv(name, "UTF-8", utf8); }};
}

Reference MacGreekReference() {
    auto decodeByte = [](unsigned char b) { return b < 0x80 ? Utf8(b) : Utf8(kMacGreekHigh[b - 0x80]); };
    return {[decodeByte](const std::string& bytes) {
                std::string out;
                for (char b : bytes) out += decodeByte(static_cast<unsigned char>(b));
                return std::optional<std::string>(out);
            },
            [decodeByte](const std::string& utf8) -> std::optional<std::string> {
                std::string out;
                for (const std::string& ch : Characters(utf8)) {
                    bool found = false;
                    for (int b = 1; b < 256 && !found; ++b) {
                        if (decodeByte(static_cast<unsigned char>(b)) == ch) {
                            out += static_cast<char>(b);
                            found = true;
                        }
                    }
                    if (!found) return std::nullopt;
                }
                return out;
            }};
}

// A byte that the library (ICU) and the reference decode differently;
// nullptr: the side does not define the byte.
struct ByteDiff {
    unsigned char byte;
    const char* icu;
    const char* reference;
};

// A character that the two encode differently; nullptr: the reference
// rejects it. The library substitutes what it cannot map, so its side is
// always bytes.
struct CharDiff {
    const char* ch;
    const char* icu;
    const char* reference;
};

struct Converter {
    const char* name;
    std::function<Reference()> reference;
    bool singleByte;
    // Representative characters of the code page (UTF-8).
    const char* chars;
    std::vector<ByteDiff> byteDiffs = {};
    std::vector<CharDiff> charDiffs = {};
};

// The IBM PC code pages in ICU carry IBM's control code rotation: byte 0x1A
// is U+001C, 0x1C is U+007F and 0x7F is U+001A (and back); glibc maps those
// bytes to themselves. ICU also substitutes 0x7F for unmappable characters.
const std::vector<ByteDiff> kIbmControlBytes = {
    {0x1A, "\x1C", "\x1A"},
    {0x1C, "\x7F", "\x1C"},
    {0x7F, "\x1A", "\x7F"},
};
const std::vector<CharDiff> kIbmControlChars = {
    {"\x1A", "\x7F", "\x1A"},
    {"\x1C", "\x1A", "\x1C"},
    {"\x7F", "\x1C", "\x7F"},
};

template <typename T>
std::vector<T> Join(std::vector<T> a, const std::vector<T>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const Converter kConverters[] = {
    {.name = "velq_win_english",
     .reference = [] { return IconvReference("CP437"); },
     .singleByte = true,
     .chars = "Gr\xC3\xB6\xC3\x9F"
              "e \xC3\x87"
              "a \xE2\x95\x94\xE2\x95\x90",
     // 0xE6: IBM's table has GREEK SMALL LETTER MU, glibc MICRO SIGN.
     .byteDiffs = Join(kIbmControlBytes, {{0xE6, "\xCE\xBC", "\xC2\xB5"}}),
     .charDiffs = Join(kIbmControlChars, {{"\xC2\xB5", "\x7F", "\xE6"}})},
    {.name = "velq_win_greek",
     .reference = [] { return IconvReference("CP737"); },
     .singleByte = true,
     .chars = "\xCE\x91\xCE\xB8\xCE\xAE\xCE\xBD\xCE\xB1 \xCE\xA9",
     .byteDiffs = kIbmControlBytes,
     .charDiffs = kIbmControlChars},
    {.name = "velq_win_westeuro",
     .reference = [] { return IconvReference("CP850"); },
     .singleByte = true,
     .chars = "Fran\xC3\xA7ois M\xC3\xBCller \xC3\x98",
     .byteDiffs = kIbmControlBytes,
     .charDiffs = kIbmControlChars},
    {.name = "velq_win_latin2",
     .reference = [] { return IconvReference("CP852"); },
     .singleByte = true,
     .chars = "\xC5\x81\xC3\xB3"
              "d\xC5\xBA \xC4\x8D"
              "esky \xC5\x91",
     // 0xAA: Microsoft's table (glibc) has NOT SIGN, IBM's leaves it unassigned.
     .byteDiffs = Join(kIbmControlBytes, {{0xAA, nullptr, "\xC2\xAC"}}),
     .charDiffs = Join(kIbmControlChars, {{"\xC2\xAC", "\x7F", "\xAA"}})},
    {.name = "velq_win_icelandic",
     .reference = [] { return IconvReference("CP861"); },
     .singleByte = true,
     .chars = "\xC3\x9E\xC3\xB3r \xC3\xB0"
              "a",
     .byteDiffs = Join(kIbmControlBytes, {{0xE6, "\xCE\xBC", "\xC2\xB5"}}),
     .charDiffs = Join(kIbmControlChars, {{"\xC2\xB5", "\x7F", "\xE6"}})},
    {.name = "velq_win_cyrillic",
     .reference = [] { return IconvReference("CP866"); },
     .singleByte = true,
     .chars = "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD \xD1\x91",
     .byteDiffs = kIbmControlBytes,
     .charDiffs = kIbmControlChars},
    {.name = "velq_win_japanese",
     .reference = [] { return IconvReference("CP932"); },
     .singleByte = false,
     // Kana, kanji, full and half width forms, NEC and IBM extensions.
     .chars = "A~\\\xE3\x81\x82\xE3\x82\xA2\xEF\xBD\xB1\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE7\x94\xB0\xE4\xB8\xAD"
              "\xEF\xBC\xA1\xEF\xBC\x91\xEF\xBD\x9E\xE2\x91\xA0\xE9\xAB\x99\xE2\x88\xA5\xE2\x80\x95\xEF\xBF\xA2"
              "\xE3\x80\x9C\xC2\xA5",
     // glibc also accepts the JIS code points of the characters that
     // Windows maps to their full width forms; ICU's windows-31j does not.
     .charDiffs = {{"\xE3\x80\x9C", "\xFC\xFC", "\x81\x60"},  // WAVE DASH
                   {"\xC2\xA5", "\xFC\xFC", "\x5C"}}},        // YEN SIGN
    {.name = "velq_win_chinsimp",
     .reference = [] { return IconvReference("CP936"); },
     .singleByte = false,
     .chars = "A~\\\xE4\xB8\xAD\xE6\x96\x87\xE7\xAE\x80\xE4\xBD\x93\xE5\xBC\xA0\xE7\x8E\x8B\xE6\x9D\x8E"
              "\xEF\xBC\xA1\xEF\xBC\x91\xC2\xB7\xE2\x80\x94\xEF\xBD\x9E\xE2\x82\xAC\xEF\xBF\xA5\xE3\x80\x85\xE2\x91\xA0"
              "\xE3\x83\xBB",
     // KATAKANA MIDDLE DOT: glibc has none; ICU substitutes.
     .charDiffs = {{"\xE3\x83\xBB", "?", nullptr}}},
    {.name = "velq_win_korean",
     .reference = [] { return IconvReference("CP949"); },
     .singleByte = false,
     .chars = "A~\\\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4\xEA\xB0\x80\xEA\xB9\x80\xEB\xB0\x95\xEB\x98\xA0"
              "\xE6\xBC\xA2\xE5\xAD\x97\xEF\xBC\xA1\xEF\xBC\x91\xEF\xBF\xA6\xEF\xBD\x9E\xC2\xB7"
              "\xE2\x82\xAC\xE2\x91\xA0",
     .charDiffs = {}},
    {.name = "velq_win_chintrad",
     .reference = [] { return IconvReference("CP950"); },
     .singleByte = false,
     .chars = "A~\\\xE4\xB8\xAD\xE6\x96\x87\xE7\xB9\x81\xE9\xAB\x94\xE8\x87\xBA\xE7\x81\xA3\xE9\x99\xB3\xE6\x9E\x97"
              "\xEF\xBC\xA1\xEF\xBC\x91\xE2\x82\xAC\xEF\xB9\x8F\xE2\x95\x94\xEF\xBD\x9E\xE2\x80\x94\xE7\xA2\x81",
     .charDiffs = {}},
    {.name = "velq_win_easteuro_1250",
     .reference = [] { return IconvReference("CP1250"); },
     .singleByte = true,
     .chars = "\xC5\x81\xC3\xB3"
              "d\xC5\xBA \xC5\xA0"
              "koda \xE2\x82\xAC",
     // Bytes Windows leaves undefined: ICU maps them to the C1 controls.
     .byteDiffs = {{0x81, "\xC2\x81", nullptr},
                   {0x83, "\xC2\x83", nullptr},
                   {0x88, "\xC2\x88", nullptr},
                   {0x90, "\xC2\x90", nullptr},
                   {0x98, "\xC2\x98", nullptr}},
     .charDiffs = {}},
    {.name = "velq_win_cyrillic_1251",
     .reference = [] { return IconvReference("CP1251"); },
     .singleByte = true,
     .chars = "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD \xD0\x84 \xE2\x82\xAC",
     .byteDiffs = {{0x98, "\xC2\x98", nullptr}},
     .charDiffs = {}},
    {.name = "velq_win_westeuro_1252",
     .reference = [] { return IconvReference("CP1252"); },
     .singleByte = true,
     .chars = "Fran\xC3\xA7ois \xC3\x85"
              "se \xE2\x82\xAC \xC5\x93",
     .byteDiffs = {{0x81, "\xC2\x81", nullptr},
                   {0x8D, "\xC2\x8D", nullptr},
                   {0x8F, "\xC2\x8F", nullptr},
                   {0x90, "\xC2\x90", nullptr},
                   {0x9D, "\xC2\x9D", nullptr}},
     .charDiffs = {}},
    {.name = "velq_win_greek_1253",
     .reference = [] { return IconvReference("CP1253"); },
     .singleByte = true,
     .chars = "\xCE\x91\xCE\xB8\xCE\xAE\xCE\xBD\xCE\xB1 \xCE\x86 \xE2\x82\xAC",
     .byteDiffs = {{0x81, "\xC2\x81", nullptr},
                   {0x88, "\xC2\x88", nullptr},
                   {0x8A, "\xC2\x8A", nullptr},
                   {0x8C, "\xC2\x8C", nullptr},
                   {0x8D, "\xC2\x8D", nullptr},
                   {0x8E, "\xC2\x8E", nullptr},
                   {0x8F, "\xC2\x8F", nullptr},
                   {0x90, "\xC2\x90", nullptr},
                   {0x98, "\xC2\x98", nullptr},
                   {0x9A, "\xC2\x9A", nullptr},
                   {0x9C, "\xC2\x9C", nullptr},
                   {0x9D, "\xC2\x9D", nullptr},
                   {0x9E, "\xC2\x9E", nullptr},
                   {0x9F, "\xC2\x9F", nullptr},
                   {0xAA, "\xC2\xAA", nullptr}},
     .charDiffs = {}},
    {.name = "velq_mac_eng_euro",
     .reference = [] { return IconvReference("MACINTOSH"); },
     .singleByte = true,
     .chars = "Fran\xC3\xA7ois \xC3\x85"
              "se \xE2\x82\xAC \xEF\xAC\x81",
     // Apple's current table: 0xC6 INCREMENT (glibc: GREEK CAPITAL DELTA),
     // 0xF0 the Apple logo at U+F8FF (glibc: private use U+E01E).
     .byteDiffs = {{0xC6, "\xE2\x88\x86", "\xCE\x94"}, {0xF0, "\xEF\xA3\xBF", "\xEE\x80\x9E"}},
     .charDiffs = {{"\xCE\x94", "?", "\xC6"}, {"\xEE\x80\x9E", "?", "\xF0"}}},
    {.name = "velq_mac_greek",
     .reference = MacGreekReference,
     .singleByte = true,
     .chars = "\xCE\x91\xCE\xB8\xCE\xAE\xCE\xBD\xCE\xB1 \xCE\x86 \xE2\x82\xAC",
     .byteDiffs = {},
     .charDiffs = {}},
    {.name = "velq_mac_cyrillic",
     .reference = [] { return IconvReference("MAC-CYRILLIC"); },
     .singleByte = true,
     .chars = "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD \xD1\x91",
     // 0xFF: EURO SIGN since Mac OS 9 (ICU), CURRENCY SIGN before (glibc).
     .byteDiffs = {{0xFF, "\xE2\x82\xAC", "\xC2\xA4"}},
     .charDiffs = {{"\xC2\xA4", "?", "\xFF"}}},
    // Mac Japanese: ICU has none; it resolves to windows-31j, compared here
    // with glibc's plain Shift_JIS (JIS X 0201 + JIS X 0208), the encoding
    // Mac Japanese is built on.
    {.name = "velq_mac_japanese",
     .reference = [] { return IconvReference("SHIFT_JIS"); },
     .singleByte = false,
     .chars = "A\xE3\x81\x82\xE3\x82\xA2\xEF\xBD\xB1\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE7\x94\xB0\xE4\xB8\xAD"
              "\xEF\xBC\xA1\xEF\xBC\x91\xE3\x80\x9C\xC2\xA5\xE2\x80\xBE\xE2\x91\xA0\xE2\x88\xA5",
     // glibc reads 0x5C and 0x7E as JIS X 0201 (YEN SIGN, OVERLINE) and
     // 0x8160/0x8161 as WAVE DASH/DOUBLE VERTICAL LINE; windows-31j keeps
     // ASCII and uses the Windows code points; NEC row 13 is Windows only.
     .charDiffs = {{"\xE3\x80\x9C", "\xFC\xFC", "\x81\x60"},
                   {"\xC2\xA5", "\xFC\xFC", "\x5C"},
                   {"\xE2\x80\xBE", "\xFC\xFC", "\x7E"},
                   {"\xE2\x91\xA0", "\x87\x40", nullptr},
                   {"\xE2\x88\xA5", "\x81\x61", nullptr}}},
    {.name = "velq_mac_chinsimp",
     .reference = [] { return IconvReference("EUC-CN"); },
     .singleByte = false,
     .chars = "A~\\\xE4\xB8\xAD\xE6\x96\x87\xE7\xAE\x80\xE4\xBD\x93\xE5\xBC\xA0\xE7\x8E\x8B\xE6\x9D\x8E"
              "\xEF\xBC\xA1\xEF\xBC\x91\xE3\x83\xBB\xE2\x80\x95\xEF\xBD\x9E\xEF\xBF\xA5\xE3\x80\x85\xE2\x91\xA0",
     .charDiffs = {}},
    {.name = "velq_mac_korean",
     .reference = [] { return IconvReference("EUC-KR"); },
     .singleByte = false,
     .chars = "A~\\\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4\xEA\xB0\x80\xEA\xB9\x80\xEB\xB0\x95"
              "\xE6\xBC\xA2\xE5\xAD\x97\xEF\xBC\xA1\xEF\xBC\x91\xEF\xBF\xA6\xE2\x91\xA0\xE2\x82\xAC",
     // EURO SIGN: added to KS X 1001 in 1998; glibc has it, ICU's EUC-KR not.
     .charDiffs = {{"\xE2\x82\xAC", "\xAF\xFE", "\xA2\xE6"}}},
    {.name = "velq_mac_chintrad",
     .reference = [] { return IconvReference("BIG5"); },
     .singleByte = false,
     .chars = "A~\\\xE4\xB8\xAD\xE6\x96\x87\xE7\xB9\x81\xE9\xAB\x94\xE8\x87\xBA\xE7\x81\xA3\xE9\x99\xB3\xE6\x9E\x97"
              "\xEF\xBC\xA1\xEF\xBC\x91\xEF\xB9\x8F\xE2\x95\x94\xEF\xBD\x9E\xE2\x80\x94\xE7\xA2\x81",
     .charDiffs = {}},
    {.name = "velq_euc_japanese",
     .reference = [] { return IconvReference("EUC-JP"); },
     .singleByte = false,
     .chars = "A~\\\xE3\x81\x82\xE3\x82\xA2\xEF\xBD\xB1\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE7\x94\xB0\xE4\xB8\xAD"
              "\xEF\xBC\xA1\xEF\xBC\x91\xE3\x80\x9C\xE2\x80\x95",
     .charDiffs = {{"\xE3\x80\x9C", "\xF4\xFE", "\xA1\xC1"}}},
    {.name = "velq_euc_chinsimp",
     .reference = [] { return IconvReference("EUC-CN"); },
     .singleByte = false,
     .chars = "A~\\\xE4\xB8\xAD\xE6\x96\x87\xE7\xAE\x80\xE4\xBD\x93\xE5\xBC\xA0\xE7\x8E\x8B\xE6\x9D\x8E"
              "\xEF\xBC\xA1\xEF\xBC\x91\xE3\x83\xBB\xE2\x80\x95\xEF\xBD\x9E\xEF\xBF\xA5\xE3\x80\x85\xE2\x91\xA0",
     .charDiffs = {}},
    {.name = "velq_euc_korean",
     .reference = [] { return IconvReference("EUC-KR"); },
     .singleByte = false,
     .chars = "A~\\\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4\xEA\xB0\x80\xEA\xB9\x80\xEB\xB0\x95"
              "\xE6\xBC\xA2\xE5\xAD\x97\xEF\xBC\xA1\xEF\xBC\x91\xEF\xBF\xA6\xE2\x91\xA0\xE2\x82\xAC",
     .charDiffs = {{"\xE2\x82\xAC", "\xAF\xFE", "\xA2\xE6"}}},
    {.name = "velq_euc_chintrad",
     .reference = [] { return IconvReference("EUC-TW"); },
     .singleByte = false,
     .chars = "A~\\\xE4\xB8\xAD\xE6\x96\x87\xE7\xB9\x81\xE9\xAB\x94\xE8\x87\xBA\xE7\x81\xA3\xE9\x99\xB3\xE6\x9E\x97"
              "\xEF\xBC\xA1\xEF\xBC\x91\xE7\xA2\x81\xE2\x80\xA7",
     // HYPHENATION POINT: ICU maps it to 0xA1A6, which glibc reads as
     // KATAKANA MIDDLE DOT and does not produce from it.
     .charDiffs = {{"\xE2\x80\xA7", "\xA1\xA6", nullptr}}},
};

const Converter& ConverterNamed(std::string_view name) {
    for (const Converter& c : kConverters) {
        if (name == c.name) return c;
    }
    throw std::logic_error("no converter case for " + std::string(name));
}

struct IndexCase {
    int index;
    const char* converter;
};

// The code page index table: every index and its converter.
const IndexCase kIndexCases[] = {
    {1, "velq_win_english"},        {2, "velq_win_greek"},          {3, "velq_win_westeuro"},
    {4, "velq_win_latin2"},         {5, "velq_win_icelandic"},      {6, "velq_win_cyrillic"},
    {7, "velq_win_japanese"},       {8, "velq_win_chinsimp"},       {9, "velq_win_korean"},
    {10, "velq_win_chintrad"},      {11, "velq_win_easteuro_1250"}, {12, "velq_win_cyrillic_1251"},
    {13, "velq_win_westeuro_1252"}, {14, "velq_win_greek_1253"},    {15, "velq_mac_eng_euro"},
    {16, "velq_mac_greek"},         {17, "velq_mac_eng_euro"},      {18, "velq_mac_eng_euro"},
    {19, "velq_mac_eng_euro"},      {20, "velq_mac_cyrillic"},      {21, "velq_mac_japanese"},
    {22, "velq_mac_chinsimp"},      {23, "velq_mac_korean"},        {24, "velq_mac_chintrad"},
    {25, "velq_mac_eng_euro"},      {26, "velq_mac_cyrillic"},      {27, "velq_mac_eng_euro"},
    {28, "velq_mac_greek"},         {29, "velq_euc_japanese"},      {30, "velq_euc_chinsimp"},
    {31, "velq_euc_korean"},        {32, "velq_euc_chintrad"},
};

std::optional<std::string> Text(const char* s) { return s ? std::optional<std::string>(s) : std::nullopt; }

// The library reports an undefined byte as U+FFFD.
std::optional<std::string> Defined(std::optional<std::string> utf8) {
    if (utf8 == "\xEF\xBF\xBD") return std::nullopt;
    return utf8;
}

class ConverterTest : public ::testing::TestWithParam<IndexCase> {
protected:
    const Converter& converter_ = ConverterNamed(GetParam().converter);
    const int index_ = GetParam().index;
    const Reference reference_ = converter_.reference();

    const CharDiff* CharDiffFor(const std::string& ch) const {
        for (const CharDiff& d : converter_.charDiffs) {
            if (ch == d.ch) return &d;
        }
        return nullptr;
    }

    // UTF-8 -> code page by both; then back by both from the library's bytes.
    void ExpectSameEncoding(const std::string& ch) const {
        std::optional<std::string> mine = ToCodepage(index_, ch);
        std::optional<std::string> theirs = reference_.encode(ch);
        if (const CharDiff* diff = CharDiffFor(ch)) {
            EXPECT_EQ(mine, Text(diff->icu)) << "listed difference " << Hex(ch) << " " << Show(mine);
            EXPECT_EQ(theirs, Text(diff->reference)) << "listed difference " << Hex(ch) << " " << Show(theirs);
            return;
        }
        ASSERT_TRUE(theirs) << "not a character of the code page: " << Hex(ch);
        EXPECT_EQ(mine, theirs) << "char " << Hex(ch) << " library " << Show(mine) << " reference " << Show(theirs);
        if (!mine) return;
        EXPECT_EQ(FromCodepage(index_, *mine), ch) << "library round trip of " << Hex(ch);
        EXPECT_EQ(reference_.decode(*mine), ch) << "reference reads back " << Hex(ch);
    }
};

TEST_P(ConverterTest, RepresentativeCharactersMatchTheReference) {
    std::string mapped;
    for (const std::string& ch : Characters(converter_.chars)) {
        ExpectSameEncoding(ch);
        if (CharDiffFor(ch) == nullptr) mapped += ch;
    }
    // The whole string at once, as callers convert names.
    std::optional<std::string> bytes = ToCodepage(index_, mapped);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes, reference_.encode(mapped));
    EXPECT_EQ(FromCodepage(index_, *bytes), mapped);
}

class SingleByteConverterTest : public ConverterTest {};

TEST_P(SingleByteConverterTest, EveryByteMatchesTheReference) {
    for (int b = 1; b < 256; ++b) {
        const std::string byte(1, static_cast<char>(b));
        std::optional<std::string> mine = Defined(FromCodepage(index_, byte));
        std::optional<std::string> theirs = reference_.decode(byte);
        const ByteDiff* diff = nullptr;
        for (const ByteDiff& d : converter_.byteDiffs) {
            if (d.byte == b) diff = &d;
        }
        if (diff != nullptr) {
            EXPECT_EQ(mine, Text(diff->icu)) << "listed byte " << Hex(byte);
            EXPECT_EQ(theirs, Text(diff->reference)) << "listed byte " << Hex(byte);
            // The library's own reading of the byte maps back to it.
            if (mine) {
                EXPECT_EQ(ToCodepage(index_, *mine), byte) << "round trip of listed byte " << Hex(byte);
            }
        } else {
            EXPECT_EQ(mine, theirs) << "byte " << Hex(byte) << " library " << Show(mine) << " reference "
                                    << Show(theirs);
        }
        // The reference's character for the byte encodes alike (or is listed).
        if (theirs) ExpectSameEncoding(*theirs);
    }
}

void PrintTo(const IndexCase& c, std::ostream* os) { *os << c.index << " " << c.converter; }

std::string IndexCaseName(const ::testing::TestParamInfo<IndexCase>& info) {
    char index[8];
    std::snprintf(index, sizeof index, "%02d_", info.param.index);
    return index + std::string(info.param.converter);
}

std::vector<IndexCase> SingleByteIndexCases() {
    std::vector<IndexCase> out;
    for (const IndexCase& c : kIndexCases) {
        if (ConverterNamed(c.converter).singleByte) out.push_back(c);
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Codepages, ConverterTest, ::testing::ValuesIn(kIndexCases), IndexCaseName);
INSTANTIATE_TEST_SUITE_P(Codepages, SingleByteConverterTest, ::testing::ValuesIn(SingleByteIndexCases()),
                         IndexCaseName);

}  // namespace
