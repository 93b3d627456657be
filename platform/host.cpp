/*
 * Reports seconds since boot, from the simulation root's uptime file when a root is set, else from
 * sysinfo(2).
 */
#include "platform/host.hpp"

#include <sys/sysinfo.h>

#include <cerrno>
#include <string>

#include "platform/root.hpp"
#include "platform/sim/uptime.hpp"

namespace velq::platform {

int UptimeSeconds(long* seconds) {
    if (seconds == nullptr) {
        errno = EINVAL;
        return -1;
    }
    std::string root = Root();
    // When a root is set, the kernel is never asked.
    if (!root.empty()) return sim::ReadUptime(root, seconds);
    struct sysinfo info {};
    if (::sysinfo(&info) != 0) return -1;
    *seconds = info.uptime;
    return 0;
}

}  // namespace velq::platform
