// Signals to other processes. Under a simulation root only processes of the
// simulated appliance (those carrying the same VELQ_ROOT) may be signalled.
#pragma once

#include <sys/types.h>

#include <string_view>
#include <vector>

namespace velq::platform {

// kill(2), refused with EPERM and reported when the target is not part of
// the simulated appliance. Signal 0 (an existence probe) is never refused.
int SendSignal(pid_t pid, int signal);

// True when no root is set, or the process runs with our VELQ_ROOT.
bool BelongsToAppliance(pid_t pid);

// True when process `pid` runs with a VELQ_ROOT that names the folder `root`
// (absolute): the first VELQ_ROOT of its environment, absolute, the same
// folder once both are normalised ("/a/box/" and "/a//box" are "/a/box").
bool RunsWithRoot(pid_t pid, std::string_view root);

// The processes running with a VELQ_ROOT that names `root`, in pid order. A
// process that has ended (a zombie) shows no environment and is not one.
std::vector<pid_t> ProcessesWithRoot(std::string_view root);

}  // namespace velq::platform
