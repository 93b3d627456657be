// The package analysis: may this package be installed over the running
// system, and which one-time fix-ups does the run make.
#pragma once

// 0 (accepted) or an exit status of the run (6 to 10, 12, 13, 16, 22).
int ErrUPDTIAnalyze();
int ErrUPDTIAnalyze_WholeSystem();
