// Placeholder until the update run lands: refuses to do anything.
#include "updater/run.hpp"

#include "velq/syslog.h"

int UPDTMain(int, char*[]) {
    VELQSysLog(LOG_ERR, "updater: the update run is not built yet");
    return 14;
}
