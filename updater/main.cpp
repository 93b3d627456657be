#include <cstdio>

#include "platform/diag.hpp"
#include "platform/root.hpp"
#include "updater/run.hpp"
#include "velq/board.h"

namespace {

// Started like a command line it cannot serve (a bad option ends with -1).
constexpr int kNotAnAppliance = 255;

constexpr const char kNotAnApplianceText[] =
    "updater: refused: VELQ_ROOT is not set and this machine is not the appliance (its\n"
    "/etc.defaults/velqinfo.conf names no PowerPC-family model). Here the update would\n"
    "stop this machine's services and write its /tmp, /var/log, /etc and /dev/mtd\n"
    "devices. Nothing was changed. To run it on a simulated appliance, set VELQ_ROOT to\n"
    "the folder made by velq-sim init: see README.md, section \"The updater off the\n"
    "appliance\".\n";

}  // namespace

int main(int argc, char* argv[]) {
    // Without a simulation root every path is this machine's own: on a
    // workstation that is an accident, so stop before the first write.
    if (velq::platform::Root().empty() && BlVELQIsPPCPlatform() == 0) {
        std::fputs(kNotAnApplianceText, stderr);
        return kNotAnAppliance;
    }
    velq::platform::EchoErrorsOnTerminal(true);
    return UPDTMain(argc, argv);
}
