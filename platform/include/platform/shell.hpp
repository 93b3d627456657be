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

// Text for the inside of a double-quoted word of an outer command line (the
// command that su -c "..." hands to a second shell): backslash, double quote,
// $ and ` escaped, all else kept, so that an already quoted path reaches the
// inner shell unchanged.
std::string EscapeInDoubleQuotes(std::string_view text);

// printf into the caller's fixed buffer. False (buffer emptied) when the
// command does not fit: such a command must never be run.
bool FormatCommand(std::span<char> buffer, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Runs a command line through the system shell and returns the raw status of
// system(3). Under a simulation root the shell's PATH begins with the
// appliance's <root>/bin, /usr/bin, /sbin and /usr/sbin.
int RunShell(const char* command);

}  // namespace velq::platform
