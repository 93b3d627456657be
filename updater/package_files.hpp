// The package folder's files that the end of an update deals with: the
// user archive handed to the volume and the backup folder removed.
#pragma once

namespace velq::updater {

// Moves "hda1.tgz" of the package folder by force to "VelqUpgrade.tar.gz" on
// the volume when it is there; a failure is logged under szCaller.
void MoveUserArchive(const char* szCaller);

// Removes the backup folder "b@ckup" of the package folder recursively and
// by force; the command line is logged first, its result ignored.
void RemoveBackupFolder();

}  // namespace velq::updater
