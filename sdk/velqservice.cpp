// The updater's single entry into the service controller.
#include <cerrno>
#include <cstring>

#include "lib/c_boundary.hpp"
#include "velq/errors.h"
#include "velq/service.h"
#include "velq/syslog.h"

namespace {

int ServiceAllStopStart(int type) {
    int result;
    if (type == 1) {
        result = ErrNetServiceStop();
    } else if (type == 2) {
        result = ErrNetServiceStart();
    } else {
        return 0;
    }
    if (result == -1) {
        int savedErrno = errno;
        // Start failures are reported with the stop text too.
        VELQSysLog(LOG_ERR, "%s(%d)Failed to stop net  error=%d ,strerr=%s", "sdk/velqservice", __LINE__,
                   static_cast<int>(VLIBErrGet()), std::strerror(savedErrno));
        return -1;
    }
    return 0;
}

}  // namespace

extern "C" int VELQServiceAllStopStart(int type) {
    return velq::CatchOutOfMemory(-1, [&] { return ServiceAllStopStart(type); });
}
