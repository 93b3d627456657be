// One key of a key=value file, read as VLIBFileGetKeyValue reads it, for
// callers that keep only a cut of the value: one pass over the file, lines
// that cannot carry the key skipped in a fixed-size buffer, and of the value
// only the bytes kept are stored.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velq::file {

struct FoundValue {
    size_t length = 0;  // of the whole trimmed value
    std::string kept;   // its first `keep` bytes
};

// 1 when a value was found, 0 when the key is absent or has no value
// (ERR_KEY_NOT_FOUND), -1 when the file cannot be opened (ERR_OPEN_FAILED).
// Flags as VLIBFileGetKeyValue takes them.
int FindKeyValue(const char* path, std::string_view key, int flags, size_t keep, FoundValue* found);

}  // namespace velq::file
