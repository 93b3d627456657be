// Writers of a simulated appliance's network state (tests, velq-sim): the
// interface's driver answers and MTU, and the appliance's ifconfig
// stand-in. The formats are in platform/netif.hpp.
#pragma once

#include <cstdint>
#include <string>

namespace velq::sim {

struct SimEthState {
    std::string socket = "ok";
    std::string ethtool = "ok";
    uint32_t speed = 1000;
    unsigned duplex = 1;
    std::string mtuQuery = "ok";
    int mtu = 1500;
};
bool WriteSimEth(const std::string& root, const char* interface, const SimEthState& state);

// Installs <root>/sbin/ifconfig as a stand-in: it appends "ifconfig ARGS" to
// <root>/var/log/ifconfig.calls and, for "eth0 mtu N", writes N to
// <root>/sim/eth0.mtu; other interfaces fail with status 1.
bool InstallSimIfconfig(const std::string& root);

}  // namespace velq::sim
