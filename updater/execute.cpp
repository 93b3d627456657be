#include "updater/execute.hpp"

#include <sys/wait.h>

#include "platform/shell.hpp"
#include "velq/syslog.h"

int UPDTExecute(const char* szCommand) {
    if (szCommand == nullptr) return -1;
    int status = velq::platform::RunShell(szCommand);
    if (status == -1) {
        VELQSysLog(LOG_ERR, "%s(%d): failed to execute cmd=[%s], ret = %d", __func__, __LINE__, szCommand, -1);
        return -1;
    }
    // Only a command that ran to its end and said 0 succeeded: one killed by
    // a signal has a wait status whose high byte is 0 too.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
    if (WIFSIGNALED(status)) {
        VELQSysLog(LOG_ERR, "%s(%d): failed to execute cmd=[%s], killed by signal %d", __func__, __LINE__, szCommand,
                   WTERMSIG(status));
    } else {
        VELQSysLog(LOG_ERR, "%s(%d): failed to execute cmd=[%s], ret = %d", __func__, __LINE__, szCommand,
                   status / 256);
    }
    return -1;
}
