// The start's answer to an interrupted update: the journal the run keeps
// beside its backup says which partitions it began to change, and these are
// put back from the backup by the run's own roll-back.
#pragma once

#include <string>

namespace velq::updater {

enum class Recovery {
    kNothing,    // no journal: no update was interrupted
    kCleanedUp,  // the run had ended (or never changed the flash): its leftovers removed
    kUndone,     // the interrupted update was undone and verified
    kRefused,    // a journal not acted on (damaged, a link, no backup of its own)
    kFailed,     // the roll-back or its check failed: journal and backup are kept
};

// Finds the journal through the pending file and acts on it. Says in the
// system log and the update log what it did; *why gets the reason of a
// refusal or failure. The caller holds the run lock. The run state
// (package folder, board tables, write ledgers) is as it was on return.
Recovery RecoverInterruptedUpdate(std::string* why);

}  // namespace velq::updater

// The program "velq-update-recover", run by the appliance's start sequence
// before its services start: 0 when there was nothing to do or the
// interrupted update was undone, 1 when the board is left to a person.
int UPDTRecoverMain();
