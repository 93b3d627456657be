#include "platform/sim/uptime.hpp"

#include <cerrno>
#include <limits>
#include <string_view>

#include "platform/sim/state_file.hpp"

namespace velq::platform::sim {
namespace {

// One short line is all the file holds; a longer one is not ours.
constexpr size_t kMaxUptimeBytes = 64;

}  // namespace

int ReadUptime(const std::string& root, long* seconds) {
    std::string content;
    if (ReadStatePrefix(StateDir(root) + "/uptime", kMaxUptimeBytes, &content) == ReadResult::Missing) {
        *seconds = 0;
        return 0;
    }
    if (content.size() == kMaxUptimeBytes) {
        errno = EIO;
        return -1;
    }
    std::string_view text = content;
    size_t end = text.find_last_not_of(" \t\r\n");
    text = end == std::string_view::npos ? std::string_view{} : text.substr(0, end + 1);
    // Digits only: no sign, so "-0" is no uptime either.
    auto value = ParseDecimal<unsigned long>(text);
    if (!value || *value > static_cast<unsigned long>(std::numeric_limits<long>::max())) {
        errno = EIO;
        return -1;
    }
    *seconds = static_cast<long>(*value);
    return 0;
}

}  // namespace velq::platform::sim
