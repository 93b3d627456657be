// The simulated appliance around the flash: its files, scripts and the
// links to the programs the system runs by absolute path.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velq::sim {

struct InitOptions {
    std::string board;
    std::string model;  // default by board
    std::string version = "2.0.3.420";
    std::string hwVersion;  // default by board
    uint32_t chipSize = 0;  // 0: the board's own
    bool driver = false;    // the flash driver's buffer call is provided
    // signify public keys the appliance trusts for update packages.
    std::vector<std::string> updateKeys;
};

// False with the reason when the options cannot make an appliance (an
// unknown board, a malformed version ...); nothing is touched.
bool CheckInitOptions(const InitOptions& options, std::string* error);
bool InitAppliance(const std::string& root, const InitOptions& options, std::string* error);

}  // namespace velq::sim
