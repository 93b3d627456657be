/*
 * Simulates Ethernet interface queries from per-interface state files. ReadEthAnswers reads
 * key/value lines from "<interface>.conf" into an EthAnswers, which starts from its defaults.
 * Unknown keys and values that do not parse are skipped, so the default stays. ReadMtu reads the
 * single number in "<interface>.mtu".
 */
#include "platform/sim/network.hpp"

#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "platform/sim/state_file.hpp"

namespace velq::platform::sim {
namespace {

// A state file is a handful of short lines; anything past this is not ours.
constexpr size_t kMaxStateBytes = 64 * 1024;
// The MTU file holds one number; only its first bytes are looked at.
constexpr size_t kMaxMtuBytes = 31;

}  // namespace

std::string EthStatePath(const std::string& root, const char* interface, const char* suffix) {
    // Interface "eth0" with suffix ".conf" gives StateDir(root) + "/eth0.conf".
    return StateDir(root) + "/" + interface + suffix;
}

EthAnswers ReadEthAnswers(const std::string& root, const char* interface) {
    EthAnswers answers;
    std::vector<std::string> lines;
    // The read result is not checked; only the lines it returns are used.
    ReadStateLines(EthStatePath(root, interface, ".conf"), &lines, kMaxStateBytes);
    for (const auto& line : lines) {
        std::string_view text = base::Trim(line);
        // The key ends at the first blank or tab, and the value is the trimmed rest.
        size_t gap = text.find_first_of(" \t");
        if (gap == std::string_view::npos) continue;
        std::string_view key = text.substr(0, gap);
        std::string_view value = base::Trim(text.substr(gap));
        if (key == "socket" || key == "ethtool" || key == "mtu") {
            // socket, ethtool and mtu each hold an error answer in the form ParseAnswer accepts.
            auto err = ParseAnswer(value);
            if (!err) continue;
            (key == "socket" ? answers.socketErrno : key == "ethtool" ? answers.ethtoolErrno : answers.mtuErrno) = *err;
        } else if (key == "speed") {
            if (auto speed = ParseDecimal<uint32_t>(value)) answers.speed = *speed;
        } else if (key == "duplex") {
            if (auto duplex = ParseDecimal<uint8_t>(value)) answers.duplex = *duplex;
        }
    }
    return answers;
}

int ReadMtu(const std::string& root, const char* interface) {
    std::string text;
    if (ReadStatePrefix(EthStatePath(root, interface, ".mtu"), kMaxMtuBytes, &text) == ReadResult::Missing) {
        // With no .mtu file the interface reports 1500. A file that is present but holds no
        // positive decimal gives -1.
        return 1500;
    }
    auto mtu = ParseDecimal<int>(base::Trim(text));
    return mtu && *mtu > 0 ? *mtu : -1;
}

}  // namespace velq::platform::sim
