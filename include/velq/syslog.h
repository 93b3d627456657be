/* The diagnostics sink ("the system log"). */
#ifndef VELQ_SYSLOG_H
#define VELQ_SYSLOG_H

#include <syslog.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes one message to the system log at the given priority (LOG_ERR ...).
 * Under a simulation root the line is also appended to
 * <root>/var/log/messages. */
void VELQSysLog(int priority, const char *szFormat, ...) __attribute__((format(printf, 2, 3)));

#ifdef __cplusplus
}
#endif
#endif
