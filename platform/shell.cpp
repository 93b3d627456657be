#include "platform/shell.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "platform/root.hpp"

namespace velq::platform {
namespace {

bool IsSafeShellChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '/' || c == '.' || c == '_' || c == '-' || c == '+' || c == ',' || c == ':' ||
           c == '@' || c == '%' || c == '=';
}

}  // namespace

std::string ShellQuote(std::string_view word) {
    bool safe = !word.empty();
    for (char c : word) safe = safe && IsSafeShellChar(c);
    if (safe) return std::string(word);

    std::string quoted = "'";
    for (char c : word) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

std::string ShellPath(std::string_view path) { return ShellQuote(MapPath(path)); }

bool FormatCommand(std::span<char> buffer, const char* format, ...) {
    if (buffer.empty()) return false;
    va_list args;
    va_start(args, format);
    int needed = std::vsnprintf(buffer.data(), buffer.size(), format, args);
    va_end(args);
    if (needed < 0 || static_cast<size_t>(needed) >= buffer.size()) {
        buffer[0] = '\0';
        return false;
    }
    return true;
}

int RunShell(const char* command) { return std::system(command); }

}  // namespace velq::platform
