// The commit of a user request (its temporaries renamed over the live files
// as one change) and the recovery of a commit that was stopped half-way.
#pragma once

namespace velq::account::userset {

// Renames the temporaries that exist over their live files, the password
// file last. 0; or -1 with ERR_RENAME_FAILED and every live file as it was.
int SDKIRenameTmpFiles();

// Removes the temporaries of a request that did not reach its commit. The
// record of a commit that has begun is no temporary: it is left to the
// recovery.
int SDKIRemoveTmpFiles();

// A commit that was stopped (the process killed, the power cut) is finished
// when every file it had still to rename is the one it started from, and
// put back otherwise, so that the account files agree again; its record is
// removed. Every writer of the account files runs it right after taking the
// passwd, group and sharing-configuration locks exclusively, before it reads
// them. 0 (also when there was nothing to do), or -1 with ERR_RENAME_FAILED
// when a live file could not be renamed (the record is kept for the next
// try).
int SDKIRecoverStoppedCommit();

}  // namespace velq::account::userset
