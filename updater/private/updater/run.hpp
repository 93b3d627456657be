// The update run: `updater [-h][-g][-v vol]`.
#pragma once

// Drives one run from start to end and returns the exit status.
int UPDTMain(int argc, char* argv[]);
