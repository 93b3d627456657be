// The Ethernet interface driver's answers (link settings, MTU) and the
// platform wait, with a simulated backend under a simulation root.
//
// Simulated interface state, for interface NAME (the system asks only eth0):
//
//   <root>/sim/NAME.conf   how the driver answers; lines "KEY VALUE", '#'
//                          starts a comment, unknown keys are ignored:
//       socket  ok | errno:ERR     opening the Internet datagram socket
//       ethtool ok | errno:ERR     SIOCETHTOOL get-settings; errno:EOPNOTSUPP
//                                  is a driver without the request
//       speed   N                  link speed the driver reports, Mb/s
//       duplex  N                  0 half, 1 full (any other byte is kept raw)
//       mtu     ok | errno:ERR     SIOCGIFMTU
//     ERR is EOPNOTSUPP, ENODEV, EIO, EPERM, EMFILE, EINVAL or a number.
//     Missing file or key: ok, speed 1000, duplex 1.
//   <root>/sim/NAME.mtu    the interface's current MTU, one decimal number
//                          (1500 when missing); the appliance's ifconfig
//                          stand-in writes it, SIOCGIFMTU reads it.
//
// Any interface other than eth0 and lo answers ENODEV under a root.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/fs.hpp"

namespace velq::platform {

// Link settings as the driver reports them, not yet interpreted.
struct EthLink {
    uint32_t speed = 0;
    uint8_t duplex = 0;
};

// The channel to the interface drivers: an Internet datagram socket. An
// invalid Fd (errno set) when it cannot be opened.
Fd OpenNetSocket();

// SIOCETHTOOL with the get-settings command. 0, or -1 with errno (EOPNOTSUPP
// when the driver does not support the request).
int QueryEthLink(const Fd& socket, const char* interface, EthLink* link);

// SIOCGIFMTU: the MTU, or -1 with errno.
int QueryMtu(const Fd& socket, const char* interface);

// Waits the given time. On the appliance a real sleep; under a simulation
// root the wait is recorded as "sleep MILLISECONDS" in
// <root>/var/log/sleep.calls and scaled by VELQ_SIM_SLEEP_SCALE (a decimal
// factor, default 0: no wait), so simulated runs stay fast.
void Sleep(std::chrono::milliseconds duration);

// Fixture writers for a simulated appliance (tests, velq-sim).
struct SimEthState {
    std::string socket = "ok";
    std::string ethtool = "ok";
    uint32_t speed = 1000;
    unsigned duplex = 1;
    std::string mtuQuery = "ok";
    int mtu = 1500;
};
bool WriteSimEth(const std::string& root, const char* interface, const SimEthState& state);
// The current MTU of the simulated interface (-1 when unreadable).
int ReadSimMtu(const std::string& root, const char* interface);
// Installs <root>/sbin/ifconfig as a stand-in: it appends "ifconfig ARGS" to
// <root>/var/log/ifconfig.calls and, for "eth0 mtu N", writes N to
// <root>/sim/eth0.mtu; other interfaces fail with status 1.
bool InstallSimIfconfig(const std::string& root);

}  // namespace velq::platform
