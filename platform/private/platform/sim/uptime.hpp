// Simulated uptime: <root>/sim/uptime, seconds since the simulated appliance
// booted (format in platform/host.hpp).
#pragma once

#include <string>

namespace velq::platform::sim {

// 0, or -1 with errno EIO when the file holds no uptime.
int ReadUptime(const std::string& root, long* seconds);

}  // namespace velq::platform::sim
