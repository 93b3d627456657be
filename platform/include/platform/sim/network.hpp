// The simulated Ethernet interface: how its driver answers and its current
// MTU, read from <root>/sim/NAME.conf and <root>/sim/NAME.mtu (formats in
// platform/netif.hpp and docs/simulated-network-and-services.md).
#pragma once

#include <cstdint>
#include <string>

namespace velq::platform::sim {

struct EthAnswers {
    int socketErrno = 0;
    int ethtoolErrno = 0;
    int mtuErrno = 0;
    uint32_t speed = 1000;
    uint8_t duplex = 1;
};

// <root>/sim/INTERFACE<suffix>.
std::string EthStatePath(const std::string& root, const char* interface, const char* suffix);

// The answers of the interface's driver; a malformed line is ignored and
// leaves the default answer in place.
EthAnswers ReadEthAnswers(const std::string& root, const char* interface);

// The current MTU of the simulated interface: 1500 when the file is
// missing, -1 when it holds no positive number.
int ReadMtu(const std::string& root, const char* interface);

}  // namespace velq::platform::sim
