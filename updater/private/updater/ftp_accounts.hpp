// The fixed accounts anonymous FTP uses (group ftp, users ftp and anonymous,
// all id 21), provisioned by the migration of installations from before
// they existed. Owner accounts that carry these names are renamed aside and
// the renames recorded in the event log.
#pragma once

// 0, or -1 when the accounts could not be provisioned.
int UPDTAddFTPUserGroup();

// Renames the local user `name` to the first free NAME1 .. NAME127 when it
// has a uid above 1024: 0 when nothing had to be done or the rename was
// tried (a refused rename is no failure), -1 when no name is free or the
// user cannot be read.
int UPDTRenameConflictUser(const char* name);
