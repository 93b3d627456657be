// The library's last-error cell. Single-threaded processes share one cell.
#include "velq/errors.h"

namespace {
unsigned int gLastError = 0;
}

extern "C" unsigned int VLIBErrSet(unsigned int code) {
    gLastError = code;
    return code;
}

extern "C" unsigned int VLIBErrGet(void) { return gLastError; }
