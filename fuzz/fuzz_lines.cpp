// Line operations from any bytes and flags: matching checked against a plain
// re-statement, reading, replacing, inserting and substring replacement
// checked by what they must leave in the file.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "velq/errors.h"
#include "velq/file.h"

namespace {

using velq::fuzz::Check;
using velq::fuzz::Lines;
using velq::fuzz::Read;
using velq::fuzz::UpToNul;
using velq::fuzz::Write;

// Case-sensitive matching restated on the line as a C string sees it.
bool ReferenceMatch(const std::string& bytes, const std::string& key, int flags) {
    std::string_view line(bytes.c_str());
    if (!line.empty() && (line[0] == '#' || line[0] == ';')) return false;
    if (flags & OP_FIND_PREFIX) return line.substr(0, key.size()) == key;
    if (flags & OP_FIND_SUFFIX) {
        size_t end = line.find('\n');
        if (end == std::string_view::npos) end = line.size();
        return end >= key.size() && line.substr(end - key.size(), key.size()) == key;
    }
    return line.find(key) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const std::string key = UpToNul(input.ConsumeRandomLengthString(24));
    const std::string newLine = UpToNul(input.ConsumeRandomLengthString(24));
    const std::string oldText = UpToNul(input.ConsumeRandomLengthString(8));
    const std::string newText = UpToNul(input.ConsumeRandomLengthString(8));
    const int flags = input.ConsumeIntegral<uint16_t>() &
                      (OP_FIND_LAST | OP_FIND_PREFIX | OP_FIND_SUFFIX | OP_ADD_AFTER | OP_CASELESS);
    const bool withKey = input.ConsumeBool();
    const bool deleteLine = input.ConsumeBool();
    const std::string content = input.ConsumeRemainingBytesAsString();
    const std::string path = std::string(velq::fuzz::Folder()) + "/lines";
    const std::vector<std::string> lines = Lines(content);

    // Matching, and which line the operations must pick.
    long picked = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        int match = VLIBILineMatch(lines[i].c_str(), key.c_str(), flags);
        if ((flags & OP_CASELESS) == 0) {
            Check(match == (ReferenceMatch(lines[i], key, flags) ? 1 : 0), "match");
        }
        if (match == 1 && (picked == 0 || (flags & OP_FIND_LAST))) picked = static_cast<long>(i) + 1;
    }

    // Reading returns the picked line without its LF.
    Write(path, content);
    std::vector<char> buffer(content.size() + 2, '@');
    int got = VLIBFileGetLine(path.c_str(), key.c_str(), buffer.data(), static_cast<int>(buffer.size()), flags);
    if (picked == 0) {
        Check(got == 0 && VLIBErrGet() == ERR_KEY_NOT_FOUND, "get: nothing picked");
    } else {
        std::string line = lines[static_cast<size_t>(picked) - 1].c_str();
        if (!line.empty() && line.back() == '\n') line.pop_back();
        Check(got == static_cast<int>(line.size()) + 1 && line == buffer.data(), "get: line");
    }

    // Replacing or deleting touches the picked line only.
    Check(VLIBFileSetLine(path.c_str(), key.c_str(), deleteLine ? nullptr : newLine.c_str(), flags) ==
              (picked != 0 ? 1 : 0),
          "set: result");
    std::string expected;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (static_cast<long>(i) + 1 != picked) {
            expected += lines[i];
        } else if (!deleteLine) {
            expected += newLine + "\n";
        }
    }
    Check(Read(path) == expected, "set: content");

    // Inserting adds one line of its own and keeps every other byte.
    Write(path, content);
    const char* addKey = withKey ? key.c_str() : nullptr;
    int added = VLIBFileAddLine(path.c_str(), addKey, newLine.c_str(), flags);
    Check(added == (withKey && picked == 0 ? 0 : 1), "add: result");
    if (added == 1) {
        // Where the new line must land: first, last, or before/after the picked line.
        size_t at = (flags & OP_ADD_AFTER) ? lines.size() : 0;
        if (withKey) at = static_cast<size_t>(picked) - ((flags & OP_ADD_AFTER) ? 0 : 1);
        std::string expected;
        for (size_t i = 0; i < at; ++i) expected += lines[i];
        // An unterminated last line is ended before a line that follows it.
        if (at == lines.size() && at > 0 && lines.back().back() != '\n') expected += "\n";
        expected += newLine + "\n";
        for (size_t i = at; i < lines.size(); ++i) expected += lines[i];
        Check(Read(path) == expected, "add: content");
    } else {
        Check(Read(path) == content, "add: unchanged");
    }

    // Substring replacement, line by line, left to right, without overlap.
    Write(path, content);
    int replaced = VLIBFileReplaceSubStr(path.c_str(), oldText.c_str(), newText.c_str());
    if (oldText.empty()) {
        Check(replaced == -1 && VLIBErrGet() == ERR_BAD_PARAMETERS, "replace: empty");
    } else {
        int count = 0;
        std::string result;
        for (const std::string& line : lines) {
            size_t from = 0;
            for (size_t hit; (hit = line.find(oldText, from)) != std::string::npos; from = hit + oldText.size()) {
                result += line.substr(from, hit - from) + newText;
                ++count;
            }
            result += line.substr(from);
        }
        Check(replaced == count && Read(path) == result, "replace");
    }
    return 0;
}
