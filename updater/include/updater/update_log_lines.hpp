// The update log's fixed lines (/var/log/velqupdate.log, "time<TAB>text"):
// the updater writes them and `velq-sim watch` reads a run's outcome from
// them, both from these texts.
#pragma once

#include <string>
#include <string_view>

namespace velq::updatelog {

// The first line of every run.
inline constexpr char kStart[] = "Start of the update...";
// The last line of a run that updated the board.
inline constexpr char kSuccess[] = "Congratulation!! The update has been completed!!";

// The last line of a run that failed with exit status `status`.
inline std::string FailureLine(int status) {
    return "Failed to accomplish the update! (errno = " + std::to_string(status) + ")";
}

// "Upgrade from version M.m.P.B to version M.m.P.B": the analysis accepted
// the package (a group update skips the analysis and logs none).
inline constexpr std::string_view kUpgradeFrom = "Upgrade from version ";
// "Roll back incomplete! Not restored: NAMES. The backup is kept in FOLDER".
inline constexpr std::string_view kRollBackIncomplete = "Roll back incomplete! Not restored: ";

// After the failure line: the start put the board back from the backup of
// an update that had lost its power.
inline constexpr char kInterruptedUndone[] =
    "The update was interrupted; the previous system was restored from its backup.";
// "The interrupted update was not undone: REASON. ...": the board is left
// to a person.
inline constexpr std::string_view kInterruptedNotUndone = "The interrupted update was not undone: ";

// "The update did not start: WHAT: ERROR. Nothing was changed.": the run
// could not take its lock for another reason than another run.
inline constexpr std::string_view kNotStarted = "The update did not start: ";

}  // namespace velq::updatelog
