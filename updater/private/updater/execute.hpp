// Shell command lines of the update run.
#pragma once

// Runs a command line through the system shell and waits for it: 0 when it
// exited with 0, else -1 (logged). A null command returns -1 silently.
int UPDTExecute(const char* szCommand);
