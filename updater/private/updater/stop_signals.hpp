// SIGTERM, SIGHUP and SIGINT ask the run to stop; they never end it where it
// stands. The run acts on a request at its next safe point: before the flash
// is changed it ends through its failure path, while the flash is being
// written it finishes the partition in hand and rolls back.
#pragma once

namespace velq::updater {

// Sets the signal dispositions the run depends on, whatever the parent left:
// SIGCHLD back to its default (ignored, every command's status is lost) and
// unblocked, and the three stop signals recorded as requests.
void InstallStopRequests();

// From the backup to the end of the roll-back the stop signals are held
// (blocked, also in every command the run starts, so that a terminal's
// interrupt cannot kill a dd half-way); a held signal still counts as a
// request. ReleaseStopRequests lets them through again, as requests.
void HoldStopRequests();
void ReleaseStopRequests();

// The first stop signal received or held so far, or 0.
int StopRequested();

// Forgets requests and holds (a new run in the same process, tests).
void ResetStopRequests();

}  // namespace velq::updater
