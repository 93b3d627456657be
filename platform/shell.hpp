// Shell command lines: one quoting helper, fixed buffers, never run cut short.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace velq::platform {

// Quotes a word for the shell: single quotes, an embedded quote written as
// '\''. A word of only safe characters stays bare, so the appliance sees the
// exact command text.
std::string ShellQuote(std::string_view word);

// An appliance path mapped through the simulation root and quoted.
std::string ShellPath(std::string_view path);

// printf into the caller's fixed buffer. False (buffer emptied) when the
// command does not fit: such a command must never be run.
bool FormatCommand(std::span<char> buffer, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Runs a command line through the system shell and returns the raw status of
// system(3).
int RunShell(const char* command);

}  // namespace velq::platform
