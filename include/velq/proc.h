/* Running programs, finding and killing processes, pid files. */
#ifndef VELQ_PROC_H
#define VELQ_PROC_H

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

int VLIBExecArgs(const char *szProgram, const char *szArg1, const char *szArg2, const char *szArg3, const char *szArg4);
int VLIBPsFind(const char *szName, pid_t *pPids, int nCapacity);
int VLIBPsKill(const char *szName, int fForce);
int VLIBPidFileRead(const char *szPath);
int BlVLIBPidFileAlive(const char *szPath);
int VLIBSysRemove(const char *szPath);

#ifdef __cplusplus
}
#endif
#endif
