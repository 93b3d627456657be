// The package folder's files that the end of an update deals with: the
// user archive handed to the volume and the backup folder removed.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace velq::updater {

// Moves "hda1.tgz" of the package folder by force to "VelqUpgrade.tar.gz" on
// the volume when it is there. False when the move failed (a command line
// too long for its buffer is logged here, under szCaller, and not run); the
// caller reports the failure in its own words.
bool MoveUserArchive(const char* szCaller);

// The backup folder "b@ckup" of the package folder, and the file in it that
// holds the partition of a directory entry ("mtd_" and the entry's name).
std::string BackupFolderPath();
std::string BackupFilePath(std::string_view entryName);

// A backup folder "b@ckup" without a journal, left by a run of a release
// that kept none (its only copy of partitions a roll-back could not restore),
// is moved aside to "b@ckup.kept", never removed, and the update log says so.
// True when there was none or it was moved; false, logged, when it could not
// be moved (a "b@ckup.kept" is already there).
bool KeepStrayBackup(const char* szCaller);

// Removes the backup folder "b@ckup" of the package folder recursively and
// by force; the command line is logged first, its result ignored.
void RemoveBackupFolder(const char* szCaller);

// A roll-back that left partitions unrestored: the board may not start, and
// the backup folder, kept, holds their only copy. Says so in the system log,
// the update log ("Roll back incomplete! Not restored: NAMES. The backup is
// kept in FOLDER") and the message shown to the user.
void ReportIncompleteRollBack(const char* szCaller, std::span<const std::string> notRestored);

}  // namespace velq::updater
