/*
 * Writes the files that set how a simulated appliance's Ethernet interface answers queries, and
 * installs an ifconfig shell script under the root. Both public functions first create the folders
 * they need and accept ones that already exist. They then replace each file whole, without syncing
 * it. The script finds the root from its own location, so the root can be placed anywhere.
 */
#include "sim/netif_fixture.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/replace.hpp"
#include "platform/sim/network.hpp"

namespace velq::sim {
namespace {

using platform::sim::EthStatePath;

// The file is replaced whole with mode 0644 unless another mode is given; the script needs 0755.
bool WriteText(const std::string& path, const std::string& text, mode_t mode = 0644) {
    return platform::ReplaceWhole(path, text, platform::ReplaceMode::Exactly(mode), platform::PathKind::kHost,
                                  platform::Durability::kNotSynced);
}

// An existing folder counts as success. Only one level is made, so the parent must already exist.
bool MakeDir(const std::string& path) { return ::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST; }

}  // namespace

bool WriteSimEth(const std::string& root, const char* interface, const SimEthState& state) {
    if (!MakeDir(root + "/sim")) return false;
    // The .conf holds the driver's answer to each query plus speed and duplex. The MTU value
    // itself goes into the separate .mtu file, which the ifconfig script rewrites.
    std::string conf = "# Simulated " + std::string(interface) + ": how its driver answers.\n" + "socket " +
                       state.socket + "\nethtool " + state.ethtool + "\nspeed " + std::to_string(state.speed) +
                       "\nduplex " + std::to_string(state.duplex) + "\nmtu " + state.mtuQuery + "\n";
    return WriteText(EthStatePath(root, interface, ".conf"), conf) &&
           WriteText(EthStatePath(root, interface, ".mtu"), std::to_string(state.mtu) + "\n");
}

bool InstallSimIfconfig(const std::string& root) {
    // /var is made before /var/log because MakeDir creates only one level.
    if (!MakeDir(root + "/sbin") || !MakeDir(root + "/sim") || !MakeDir(root + "/var") || !MakeDir(root + "/var/log")) {
        return false;
    }
    // The script logs each call before checking it, so failing calls are recorded too. Only "eth0
    // mtu N" with N all digits changes the MTU; any other eth0 call exits 0 and changes nothing.
    const std::string script =
        "#!/bin/sh\n"
        "# ifconfig of the simulated appliance: records its call, sets the MTU of eth0.\n"
        "root=\"$(cd \"$(dirname \"$0\")/..\" && pwd)\"\n"
        "echo \"ifconfig $*\" >> \"$root/var/log/ifconfig.calls\"\n"
        "[ \"$1\" = eth0 ] || { echo \"$1: error fetching interface information: Device not found\" >&2; exit 1; }\n"
        "if [ \"$#\" -eq 3 ] && [ \"$2\" = mtu ]; then\n"
        "  case \"$3\" in ''|*[!0-9]*) echo 'SIOCSIFMTU: Invalid argument' >&2; exit 1;; esac\n"
        "  echo \"$3\" > \"$root/sim/eth0.mtu\"\n"
        "fi\n"
        "exit 0\n";
    return WriteText(root + "/sbin/ifconfig", script, 0755);
}

}  // namespace velq::sim
