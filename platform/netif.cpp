/*
 * Answers the Ethernet driver queries from the simulated state files when a simulation root is
 * set, and through real ioctls on a datagram socket otherwise. Under a root the socket argument is
 * not used: an unknown interface gets ENODEV and a configured errno is returned as the failure.
 */
#include "platform/netif.hpp"

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/root.hpp"
#include "platform/sim/network.hpp"

namespace velq::platform {
namespace {

bool KnownInterface(const char* interface) {
    return interface != nullptr && (std::strcmp(interface, "eth0") == 0 || std::strcmp(interface, "lo") == 0);
}

}  // namespace

Fd OpenNetSocket() {
    std::string root = Root();
    if (!root.empty()) {
        // The socket answer is always read from eth0's file, whatever interface is asked later.
        // Without a configured error, a real socket is opened even under a root.
        if (int err = sim::ReadEthAnswers(root, "eth0").socketErrno; err != 0) {
            errno = err;
            return Fd();
        }
    }
    // A socket changes nothing on the host; the requests made on it do, and
    // those are answered from the simulated state under a root.
    return Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
}

int QueryEthLink(const Fd& socket, const char* interface, EthLink* link) {
    std::string root = Root();
    if (!root.empty()) {
        // Only eth0 and lo exist under a root; any other name fails here before any state file is
        // read.
        if (!KnownInterface(interface)) {
            errno = ENODEV;
            return -1;
        }
        sim::EthAnswers answers = sim::ReadEthAnswers(root, interface);
        if (answers.ethtoolErrno != 0) {
            errno = answers.ethtoolErrno;
            return -1;
        }
        link->speed = answers.speed;
        link->duplex = answers.duplex;
        return 0;
    }
    struct ethtool_cmd command {};
    command.cmd = ETHTOOL_GSET;
    struct ifreq request {};
    // Copying at most IFNAMSIZ-1 bytes into the zero-initialised request keeps the name
    // terminated, even when a longer name is cut short.
    std::strncpy(request.ifr_name, interface, IFNAMSIZ - 1);
    request.ifr_data = reinterpret_cast<char*>(&command);
    if (::ioctl(socket.Get(), SIOCETHTOOL, &request) != 0) return -1;
    link->speed = ethtool_cmd_speed(&command);
    link->duplex = command.duplex;
    return 0;
}

int QueryMtu(const Fd& socket, const char* interface) {
    std::string root = Root();
    if (!root.empty()) {
        if (!KnownInterface(interface)) {
            errno = ENODEV;
            return -1;
        }
        if (int err = sim::ReadEthAnswers(root, interface).mtuErrno; err != 0) {
            errno = err;
            return -1;
        }
        // A missing MTU file reads as 1500. A file with no positive number gives -1, reported as
        // EIO.
        int mtu = sim::ReadMtu(root, interface);
        if (mtu < 0) errno = EIO;
        return mtu;
    }
    struct ifreq request {};
    std::strncpy(request.ifr_name, interface, IFNAMSIZ - 1);
    if (::ioctl(socket.Get(), SIOCGIFMTU, &request) != 0) return -1;
    return request.ifr_mtu;
}

}  // namespace velq::platform
