// Host facts the update run asks the kernel for, with a simulated answer
// under a simulation root.
//
//   <root>/sim/uptime   seconds since the simulated appliance booted, one
//                       decimal number; "fail" makes the query fail (EIO).
//                       Missing: 0, an appliance that has just booted.
#pragma once

namespace velq::platform {

// Seconds since boot: sysinfo(2) on the appliance, <root>/sim/uptime under a
// root. 0, or -1 with errno.
int UptimeSeconds(long* seconds);

}  // namespace velq::platform
