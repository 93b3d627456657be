// The failure of an operation of the library or the system functions: the
// code goes into the error cell and the operation's failure result comes
// back, so that a failing path is one return statement.
#pragma once

#include "velq/errors.h"
#include "velq/syslog.h"

namespace velq {

// -1, or the failure result given (nullptr for an operation that returns a
// pointer).
template <typename Result = int>
Result Fail(unsigned int code, Result failure = -1) {
    VLIBErrSet(code);
    return failure;
}

// The same, logged first as "SOURCE(LINE): WHAT"; a code of 0 leaves the
// error cell as an inner step set it.
inline int Fail(unsigned int code, const char* source, int line, const char* what) {
    if (code != 0) VLIBErrSet(code);
    VELQSysLog(LOG_ERR, "%s(%d): %s", source, line, what);
    return -1;
}

}  // namespace velq
