// The platform's wait.
#pragma once

#include <chrono>

namespace velq::platform {

// Waits the given time. On the appliance a real sleep; under a simulation
// root the wait is recorded as "sleep MILLISECONDS" in
// <root>/var/log/sleep.calls and scaled by VELQ_SIM_SLEEP_SCALE (a decimal
// factor, default 0: no wait), so simulated runs stay fast.
void Sleep(std::chrono::milliseconds duration);

}  // namespace velq::platform
