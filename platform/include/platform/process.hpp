// Signals to other processes. Under a simulation root only processes of the
// simulated appliance (those carrying the same VELQ_ROOT) may be signalled.
#pragma once

#include <sys/types.h>

namespace velq::platform {

// kill(2), refused with EPERM and reported when the target is not part of
// the simulated appliance. Signal 0 (an existence probe) is never refused.
int SendSignal(pid_t pid, int signal);

// True when no root is set, or the process runs with our VELQ_ROOT.
bool BelongsToAppliance(pid_t pid);

}  // namespace velq::platform
