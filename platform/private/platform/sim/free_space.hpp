// Simulated free space: <root>/sim/statfs answers for the appliance paths it
// lists (format in platform/fs.hpp and docs/simulated-free-space.md).
#pragma once

#include <optional>
#include <string>

namespace velq::platform::sim {

struct StatfsAnswer {
    int error = 0;
    unsigned long long available = 0;
};

// The answer for an appliance path, when the root's state file lists it.
std::optional<StatfsAnswer> ReadStatfsAnswer(const std::string& root, const char* path);

}  // namespace velq::platform::sim
