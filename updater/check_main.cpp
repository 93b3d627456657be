// velq-update-check FOLDER [updater options]: what the appliance's upload
// page runs on an unpacked package. It checks the package against the
// appliance's update keys and starts the package's updater from the bytes
// it checked, with the options given; a refused package ends here with 25,
// the reason on standard error, in the system log and in the update log.
#include <cstdio>
#include <string>

#include "platform/root.hpp"
#include "updater/progress.hpp"
#include "updater/status.hpp"
#include "updater/update_log_lines.hpp"
#include "velq/board.h"
#include "velq/package.h"

namespace {

constexpr int kUsage = 2;
constexpr int kNotStarted = 1;
constexpr int kNotAnAppliance = 255;

constexpr char kUsageText[] =
    "usage: velq-update-check FOLDER [-g] [-v VOLUME]\n"
    "  checks the update package unpacked in FOLDER against this appliance's update keys\n"
    "  (/usr/velq/etc/update-keys/*.pub), then runs FOLDER's updater with the options given\n";

}  // namespace

int main(int argc, char* argv[]) {
    if (argc < 2 || argv[1][0] == '-') {
        std::fputs(kUsageText, stderr);
        return kUsage;
    }
    // Off the appliance every path is this machine's own: the refusal's
    // records must not land in its /tmp and /var/log.
    if (velq::platform::Root().empty() && BlVELQIsPPCPlatform() == 0) {
        std::fputs("velq-update-check: refused: VELQ_ROOT is not set and this machine is not the appliance\n", stderr);
        return kNotAnAppliance;
    }
    char szReason[512] = {};
    // The updater's options follow the folder; argv[1] stands in for the
    // caller's own name, which the updater does not see.
    int result = VLIBPackageCheckAndRun(argv[1], argv + 1, szReason, sizeof szReason);
    if (result != VLIB_PACKAGE_REFUSED) {
        std::fprintf(stderr, "velq-update-check: %s\n", szReason);
        return kNotStarted;
    }
    std::fprintf(stderr, "velq-update-check: the package is refused: %s\n", szReason);
    std::string line = std::string(velq::updatelog::kPackageRefused) + szReason;
    UPDTLogWrite(line.c_str());
    UPDTLogWrite(velq::updatelog::FailureLine(velq::updater::status::kPackageRefused).c_str());
    UPDTSetProgress('A', -velq::updater::status::kPackageRefused);
    return velq::updater::status::kPackageRefused;
}
