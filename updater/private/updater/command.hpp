// Shell command lines of the flash steps and the end of the run: built in
// 256 bytes and never run cut short.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace velq::updater {

constexpr size_t kCommandSize = 256;
using Command = std::array<char, kCommandSize>;

// The command for `what` was not built: it does not fit its buffer. Logged
// under the caller's name and line; the caller does not run it.
void LogCommandTooLong(const char* szCaller, int line, std::string_view what);

}  // namespace velq::updater
