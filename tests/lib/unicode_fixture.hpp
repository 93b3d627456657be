// What the Unicode tests share: bytes shown in hex, and the library's
// conversions called as a caller calls them.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "velq/unicode.h"

namespace velq::test::unicode_fixture {

inline std::string Hex(std::string_view bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (char byte : bytes) {
        auto c = static_cast<unsigned char>(byte);
        if (!out.empty()) out += ' ';
        out += kDigits[c >> 4];
        out += kDigits[c & 0xF];
    }
    return out;
}

// The library's conversions, used as a caller would: query, then convert.
inline std::optional<std::string> Query(const std::function<int(char*, int)>& call) {
    int needed = call(nullptr, 0);
    if (needed < 0) return std::nullopt;
    std::string out(static_cast<size_t>(needed) + 1, '#');
    EXPECT_EQ(call(out.data(), needed + 1), needed);
    out.resize(static_cast<size_t>(needed));
    return out;
}

inline std::optional<std::string> ToCodepage(int index, const std::string& utf8) {
    return Query([&](char* dst, int cb) { return VLIBUnicodeStrUTF8ToCP(index, utf8.c_str(), dst, cb); });
}

inline std::optional<std::string> FromCodepage(int index, const std::string& bytes) {
    return Query([&](char* dst, int cb) { return VLIBUnicodeStrCPToUTF8(index, bytes.c_str(), dst, cb); });
}

}  // namespace velq::test::unicode_fixture
