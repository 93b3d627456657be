// Readers of what other programs leave behind: the process list filtered by
// grep, and pid files.
#pragma once

#include <sys/types.h>

#include <cstdio>

namespace velq::proc {

// Counts the lines of a process list that name a process called name (the
// search's own grep lines excluded) and stores the leading ids of the first
// capacity of them. Lines are read up to 1023 bytes; the rest of a longer
// line is skipped.
int CountProcessLines(FILE* fp, const char* name, pid_t* pids, int capacity);

// The unsigned decimal number at the start of a pid file (white space
// skipped); 0 when there is none or it is too large for a process id.
int ReadPidNumber(FILE* fp);

}  // namespace velq::proc
