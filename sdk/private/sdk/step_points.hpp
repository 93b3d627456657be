// Named points inside a user request where the simulated appliance may stop
// the process (SIGKILL) or make the step fail, so that tests can show what a
// crash or an I/O fault at that point leaves behind. Only under a simulation
// root: on the appliance both are one failed comparison.
//   VELQ_SIM_USERSET_KILL=<point>  the process kills itself on reaching it
//   VELQ_SIM_USERSET_FAIL=<point>  the step reports a failure (errno EIO)
#pragma once

namespace velq::account::userset {

void StepReached(const char* point);
bool StepFails(const char* point);

}  // namespace velq::account::userset
