// The physical minimum of an update package on the simulated NOR chip:
// erase and program exactly the erase blocks of the images that change
// (the image's bytes differ from what its partition holds) and read them
// back once. Directory updates, the backup and retries are left out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/sim/flash_state.hpp"

namespace velq::sim::timing {

struct Minimum {
    uint64_t micros = 0;
    uint64_t blocks = 0;
    uint64_t bytes = 0;
    std::vector<std::string> images;  // those that change
};

// The partition an image file of a package goes to ("rd.bin" -> "rd.gz").
std::string PartitionOfImage(const std::string& image);

// Against the flash of `root` as it is now.
bool PackageMinimum(const std::string& root, const std::string& packageDir, Minimum* out, std::string* error);
// Against a chip image (velq-sim dump) and the windows as they were then.
bool PackageMinimum(const platform::flashsim::Config& config, const std::string& chip, const std::string& packageDir,
                    Minimum* out, std::string* error);

}  // namespace velq::sim::timing
