// A power cut of a simulated appliance: the flash keeps what the cut left,
// every process of the appliance ends at once as the board's would (no
// handler runs, nothing is flushed), and the record <root>/sim/power says
// the board is off until `velq-sim boot` starts it again.
#pragma once

#include <optional>
#include <string>

#include "platform/sim/faults.hpp"

namespace velq::platform::flashsim {

class Session;

std::string PowerPath(const std::string& root);  // <root>/sim/power

// Ends the appliance: every other process running with its VELQ_ROOT is
// killed (SIGKILL, until none is left), the partition files are brought to
// what the chip holds, the state is stored and the cut recorded. Does not
// return when the calling process is one of the appliance's; a tool that
// took in the write the cut struck carries on.
void PowerCut(Session& s, const Fault& cut);

// Kills (SIGKILL) every process running with the appliance's VELQ_ROOT but
// the caller, until none is left.
void EndApplianceProcesses(const std::string& root);

// The recorded cut ("the 2nd erase of /dev/mtd1, torn") while the board is
// off; nothing when it has power.
std::optional<std::string> PowerOffReason(const std::string& root);
// The board has its power again.
bool PowerOn(const std::string& root);

}  // namespace velq::platform::flashsim
