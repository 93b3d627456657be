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

// "The package is refused: REASON": the package check (the checker's or the
// updater's) refused it before anything was stopped or written.
inline constexpr std::string_view kPackageRefused = "The package is refused: ";
// "Package check: REASON": how a package was accepted (signed by which key,
// or not signed on an appliance without an update key).
inline constexpr std::string_view kPackageAccepted = "Package check: ";

}  // namespace velq::updatelog
