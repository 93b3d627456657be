// velq-update-recover: run by the appliance's start sequence before the
// services start, with no arguments. Puts back an update that lost its
// power (see recovery.hpp).
#include <cstdio>

#include "platform/diag.hpp"
#include "platform/root.hpp"
#include "updater/recovery.hpp"
#include "velq/board.h"

int main() {
    // Off the appliance and without a simulation root every path would be
    // this machine's own.
    if (velq::platform::Root().empty() && BlVELQIsPPCPlatform() == 0) {
        std::fputs("velq-update-recover: refused: VELQ_ROOT is not set and this machine is not the appliance\n",
                   stderr);
        return 1;
    }
    velq::platform::EchoErrorsOnTerminal(true);
    return UPDTRecoverMain();
}
