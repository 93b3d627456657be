/*
 * Logs an error when a command built for a target does not fit kCommandSize bytes and so was not
 * run.
 */
#include "updater/command.hpp"

#include "velq/syslog.h"

namespace velq::updater {

void LogCommandTooLong(const char* szCaller, int line, std::string_view what) {
    // The %.*s form prints only what.size() bytes, since a string_view need not end in a null
    // byte.
    VELQSysLog(LOG_ERR, "%s(%d): command for [%.*s] does not fit %zu bytes; not run", szCaller, line,
               static_cast<int>(what.size()), what.data(), kCommandSize);
}

}  // namespace velq::updater
