#include "updater/execute.hpp"

#include "platform/shell.hpp"
#include "velq/syslog.h"

int UPDTExecute(const char* szCommand) {
    if (szCommand == nullptr) return -1;
    int ret = velq::platform::RunShell(szCommand);
    if (ret != -1) ret /= 256;
    if (ret != 0) {
        VELQSysLog(LOG_ERR, "%s(%d): failed to execute cmd=[%s], ret = %d", __func__, __LINE__,
                   szCommand, ret);
        return -1;
    }
    return 0;
}
