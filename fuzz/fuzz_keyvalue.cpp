// Key/value files from any bytes: read, set and remove a key on a temporary
// file, checked against a literal re-run of the algorithm through the
// tokenising primitives, and against each other.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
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

bool LineIsKey(const std::string& line, const std::string& key) {
    std::string copy = line;  // c_str() ends it at its first NUL, as the library does
    return VLIBILineIsKey(copy.data(), key.c_str()) == 1;
}

// The value as the literal algorithm finds it: tokenise at "=", then at LF,
// then trim.
std::optional<std::string> Reference(const std::string& content, const std::string& key, bool last) {
    std::optional<std::string> found;
    for (const std::string& line : Lines(content)) {
        if (!LineIsKey(line, key)) continue;
        std::string copy = line;
        char* cursor = copy.data();
        VLIBStrTok(&cursor, "=");
        char* token = VLIBStrTok(&cursor, "\n");
        if (token != nullptr) {
            VLIBStrTrimSpace(token, nullptr);
            found = token;
        }
        if (!last) break;
    }
    return found;
}

bool IsBlankOrQuote(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '"'; }

// A key that reads back as itself: no '=', LF or leading comment sign, no
// blank or quote at either end.
bool CleanKey(const std::string& key) {
    return !key.empty() && key.find_first_of("=\n") == std::string::npos && key[0] != '#' && key[0] != ';' &&
           !IsBlankOrQuote(key.front()) && !IsBlankOrQuote(key.back());
}

bool CleanValue(const std::string& value) {
    return !value.empty() && value.find('\n') == std::string::npos && !IsBlankOrQuote(value.front()) &&
           !IsBlankOrQuote(value.back());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const std::string key = UpToNul(input.ConsumeRandomLengthString(32));
    const std::string value = UpToNul(input.ConsumeRandomLengthString(32));
    const int flags = input.ConsumeIntegralInRange<int>(0, 3);
    const bool quotedFormat = input.ConsumeBool();
    const std::string content = input.ConsumeRemainingBytesAsString();
    const std::string path = std::string(velq::fuzz::Folder()) + "/settings.conf";

    // Reading: measure, read, too small; all agree with the reference.
    Write(path, content);
    std::optional<std::string> expected = Reference(content, key, (flags & 1) != 0);
    int needed = VLIBFileGetKeyValue(path.c_str(), key.c_str(), nullptr, 0, flags);
    Check(needed == (expected ? static_cast<int>(expected->size()) + 1 : 0), "measured size");
    if (needed > 0) {
        std::vector<char> buffer(static_cast<size_t>(needed), '@');
        Check(VLIBFileGetKeyValue(path.c_str(), key.c_str(), buffer.data(), needed, flags) == needed, "read size");
        Check(std::string(buffer.data()) == *expected, "read value");
        std::vector<char> small(static_cast<size_t>(needed - 1) + 1, '@');
        Check(VLIBFileGetKeyValue(path.c_str(), key.c_str(), small.data(), needed - 1, flags) == -1 &&
                  VLIBErrGet() == ERR_BUF_TOO_SMALL && small[0] == '@',
              "too small");
    }

    // Removing drops exactly the lines that carry the key.
    std::string kept;
    int carrying = 0;
    for (const std::string& line : Lines(content)) {
        if (LineIsKey(line, key)) {
            ++carrying;
        } else {
            kept += line;
        }
    }
    Check(VLIBFileRemoveKey(path.c_str(), key.c_str()) == carrying, "removed count");
    Check(Read(path) == kept, "remaining lines");

    // Setting leaves one line for the key that reads back the value.
    Write(path, content);
    const char* format = quotedFormat ? "%s=\"%s\"\n" : nullptr;
    Check(VLIBFileSetKeyValue(path.c_str(), key.c_str(), value.c_str(), format) == 1, "set");
    if (CleanKey(key) && CleanValue(value)) {
        std::vector<char> buffer(value.size() + 1);
        Check(VLIBFileGetKeyValue(path.c_str(), key.c_str(), buffer.data(), static_cast<int>(buffer.size()), 0) ==
                      static_cast<int>(value.size()) + 1 &&
                  value == buffer.data(),
              "set then get");
        Check(VLIBFileRemoveKey(path.c_str(), key.c_str()) == 1, "one line after set");
    }
    return 0;
}
