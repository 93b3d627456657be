// Files other programs write that the service and network code read: the
// simulated interface state (link answers, current MTU) and the first line
// of the AFP settings. Input: the three files, separated by 0x01 bytes.
#include <stdlib.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "platform/netif.hpp"
#include "velq/service.h"

namespace {

std::string Part(const std::string& input, int index) {
    size_t start = 0;
    for (int i = 0; i < index; ++i) {
        size_t separator = input.find('\x01', start);
        if (separator == std::string::npos) return {};
        start = separator + 1;
    }
    return input.substr(start, input.find('\x01', start) - start);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using velq::fuzz::Check;
    static const std::string root = [] {
        std::string folder = velq::fuzz::Folder();
        for (const char* dir : {"/sim", "/tmp", "/tmp/lock", "/usr", "/usr/velq", "/usr/velq/etc"}) {
            ::mkdir((folder + dir).c_str(), 0755);
        }
        setenv("VELQ_ROOT", folder.c_str(), 1);
        return folder;
    }();
    std::string input(reinterpret_cast<const char*>(data), size);
    velq::fuzz::Write(root + "/sim/eth0.conf", Part(input, 0));
    velq::fuzz::Write(root + "/sim/eth0.mtu", Part(input, 1));
    velq::fuzz::Write(root + "/usr/velq/etc/afpd.conf", Part(input, 2));

    velq::platform::Fd socket = velq::platform::OpenNetSocket();
    velq::platform::EthLink link;
    velq::platform::QueryEthLink(socket, "eth0", &link);
    int mtu = velq::platform::QueryMtu(socket, "eth0");
    Check(mtu == -1 || mtu > 0, "an MTU is positive or the query fails");
    int protocols = VELQAppleIGetProtocols();
    Check(protocols >= -1 && protocols <= 3, "protocol bits or -1");
    return 0;
}
