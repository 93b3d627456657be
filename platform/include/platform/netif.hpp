// The Ethernet interface driver's answers (link settings, MTU), with a
// simulated backend under a simulation root (platform/sim/network.hpp).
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
//     ERR is an errno name (EOPNOTSUPP, ENODEV, EIO, EPERM, EMFILE, EINVAL ...
//     the one table of platform/sim/state_file.cpp) or a number.
//     Missing file or key: ok, speed 1000, duplex 1.
//   <root>/sim/NAME.mtu    the interface's current MTU, one decimal number
//                          (1500 when missing); the appliance's ifconfig
//                          stand-in (sim/netif_fixture.hpp) writes it,
//                          SIOCGIFMTU reads it.
//
// Any interface other than eth0 and lo answers ENODEV under a root.
#pragma once

#include <cstdint>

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

}  // namespace velq::platform
