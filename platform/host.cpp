#include "platform/host.hpp"

#include <sys/sysinfo.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <limits>
#include <string>
#include <string_view>

#include "platform/root.hpp"

namespace velq::platform {
namespace {

int SimulatedUptime(const std::string& root, long* seconds) {
    std::ifstream in(root + "/sim/uptime", std::ios::binary);
    if (!in) {
        *seconds = 0;
        return 0;
    }
    // One short line is all the file holds; a longer one is not ours.
    char buffer[64] = {};
    in.read(buffer, sizeof buffer);
    if (static_cast<size_t>(in.gcount()) == sizeof buffer) {
        errno = EIO;
        return -1;
    }
    std::string_view text(buffer, static_cast<size_t>(in.gcount()));
    size_t end = text.find_last_not_of(" \t\r\n");
    text = end == std::string_view::npos ? std::string_view{} : text.substr(0, end + 1);
    // Digits only: no sign, so "-0" is no uptime either.
    unsigned long value = 0;
    auto [stop, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || stop != text.data() + text.size() ||
        value > static_cast<unsigned long>(std::numeric_limits<long>::max())) {
        errno = EIO;
        return -1;
    }
    *seconds = static_cast<long>(value);
    return 0;
}

}  // namespace

int UptimeSeconds(long* seconds) {
    if (seconds == nullptr) {
        errno = EINVAL;
        return -1;
    }
    std::string root = Root();
    if (!root.empty()) return SimulatedUptime(root, seconds);
    struct sysinfo info {};
    if (::sysinfo(&info) != 0) return -1;
    *seconds = info.uptime;
    return 0;
}

}  // namespace velq::platform
