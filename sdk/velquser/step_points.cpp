// The step points of the user request: where a test on the simulated
// appliance stops the process or makes a step fail (sdk/step_points.hpp).
#include "sdk/step_points.hpp"

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/root.hpp"

namespace velq::account::userset {

void StepReached(const char* point) {
    const char* wanted = std::getenv("VELQ_SIM_USERSET_KILL");
    if (wanted == nullptr || std::strcmp(wanted, point) != 0 || platform::Root().empty()) return;
    ::raise(SIGKILL);
}

bool StepFails(const char* point) {
    const char* wanted = std::getenv("VELQ_SIM_USERSET_FAIL");
    if (wanted == nullptr || std::strcmp(wanted, point) != 0 || platform::Root().empty()) return false;
    errno = EIO;
    return true;
}

}  // namespace velq::account::userset
